/*
 * Makes parse_manifest refuse every text with a bad-manifest error.
 */
#include "core/manifest.hpp"
namespace velmorix::core {
Result<Manifest> parse_manifest(std::string_view) { return tl::unexpected(CoreError::bad_manifest("not valid manifest JSON")); }
}
