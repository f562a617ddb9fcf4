#ifndef TOLM_SPLIT_H
#define TOLM_SPLIT_H

#include <string>
#include <vector>

namespace tolm
{
  // Appends the tokens of text cut at any delimiter character; returns out.size().
  size_t split(std::vector<std::string>& out, const std::string& text, const char* delimiters,
               bool skip_empty = true);
}

#endif
