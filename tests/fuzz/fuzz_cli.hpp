// fuzz_cli: the client's headers that the fuzz targets reach, named in this one place.
#pragma once

#include "cli/api.hpp"
#include "cli/api_error.hpp"
#include "cli/api_records.hpp"
#include "cli/console.hpp"
#include "cli/names.hpp"
#include "cli/receive.hpp"
#include "cli/receive_link.hpp"
#include "cli/sent_links.hpp"
