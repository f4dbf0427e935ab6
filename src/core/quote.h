#pragma once
// Double-quoted text with backslash escapes (\" \\ \n \t, \xNN for bytes that are not
// valid UTF-8 or are control characters, \uNNNN for unprintable code points), used
// wherever a message shows a value "in quotes".

#include <string>
#include <string_view>

namespace portwarden::core {

std::string Quote(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);

}  // namespace portwarden::core
