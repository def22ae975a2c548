// Conversions between GBK, the code page of all stored byte text, and UTF-8.
#pragma once

#include <string>

namespace qx {

/// GBK bytes to UTF-8. Bytes that do not convert become '?'.
std::string GbkToUtf8(const std::string& gbk);

/// UTF-8 to GBK bytes. Characters without a GBK form become '?'.
std::string Utf8ToGbk(const std::string& utf8);

/// GBK bytes converted for the terminal: UTF-8 unless the locale's codeset is GBK or GB18030,
/// in which case the bytes are returned unchanged.
std::string GbkToTerminal(const std::string& gbk);

/// Text typed on the terminal (UTF-8, or GBK when the locale's codeset is GBK) as GBK bytes.
/// False when it holds characters that GBK cannot hold; `gbk` then has '?' in their place.
bool TerminalToGbk(const std::string& text, std::string* gbk);

}  // namespace qx
