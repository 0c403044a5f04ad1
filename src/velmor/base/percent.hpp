#pragma once

#include <string>
#include <string_view>

namespace velmor::base {

// Percent-encodes every byte but A-Z a-z 0-9 - . _ ~ and the bytes listed in `keep`
// (e.g. "/"), with uppercase hexadecimal digits. Text is taken as its UTF-8 bytes.
std::string percent_encode(std::string_view text, std::string_view keep = {});

}  // namespace velmor::base
