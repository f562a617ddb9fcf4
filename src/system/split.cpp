#include "system/split.h"

#include <cstring>

namespace tolm
{
  size_t split(std::vector<std::string>& out, const std::string& text, const char* delimiters,
               bool skip_empty)
  {
    const char* delims = delimiters ? delimiters : "";
    // Delimiters become zero bytes, so a zero byte in the text cuts it as well.
    std::string work = text;
    for (char& ch : work) {
      if (ch != '\0' && std::strchr(delims, ch)) {
        ch = '\0';
      }
    }

    const size_t n = work.size();
    size_t i = 0;
    while (i < n) {
      if (work[i] == '\0') {
        if (!skip_empty) {
          out.push_back(std::string());
        }
        ++i;
        continue;
      }
      size_t end = i;
      while (end < n && work[end] != '\0') {
        ++end;
      }
      out.push_back(work.substr(i, end - i));
      // Step over the delimiter that ends the token too: a text ending in one delimiter
      // gives no empty last token.
      i = end + 1;
    }
    return out.size();
  }
}
