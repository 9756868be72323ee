// fuzz_cli: the client's headers that the fuzz targets reach, named in this one place.
#pragma once

#include "cli/base/console.hpp"
#include "cli/base/link_text.hpp"
#include "cli/base/names.hpp"
#include "cli/front/sent_links.hpp"
#include "cli/receive/receive.hpp"
#include "cli/service/api.hpp"
#include "cli/service/api_error.hpp"
#include "cli/service/api_records.hpp"
