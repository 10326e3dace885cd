/*
 * Writes the bytes a key holds as two hex digits and a space each, then the size if there were
 * more.
 */
#include "Message.h"

#include <cstdio>

namespace soak {

std::string hex(const Key& key) {
  std::string text;
  // Two digits, a space and the terminating zero.
  char byte[4];
  for (std::size_t i = 0; i < std::min<std::size_t>(key.size, kKeyBytes); ++i) {
    std::snprintf(byte, sizeof byte, "%02X ", key.bytes[i]);
    text += byte;
  }
  if (key.size > kKeyBytes) text += "... (" + std::to_string(key.size) + " bytes)";
  return text;
}

}  // namespace soak
