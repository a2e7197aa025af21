// MD5 (RFC 1321) of a byte string, as 32 lower-case hex digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace koa::tools {
std::string Md5Hex(const uint8_t* data, size_t size);
}  // namespace koa::tools
