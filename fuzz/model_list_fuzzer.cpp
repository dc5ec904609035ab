// Any bytes as a --models list file: the reader must refuse them with a
// one-line reason or give views that are usable paths, one per listed line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "io/model_list.h"
#include "promise.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string content(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> views = {"left over from an earlier call"};
  std::string why;
  const bool listed = parseModelList(content, "base/", views, &why);
  if (!listed) {
    require(!why.empty() && why.find('\n') == std::string::npos, "a refusal says why in one line");
    require(views.empty(), "a refusal lists no view");
    return 0;
  }
  require(!views.empty(), "an accepted list names a view");
  for (const std::string& view : views) {
    require(view.find('\0') == std::string::npos, "a path holds no NUL byte");
    require(view.find('\n') == std::string::npos, "a path is one line");
    require(view[0] == '/' || (view.size() > 5 && view.compare(0, 5, "base/") == 0),
            "a relative path is taken from the list's folder");
    const char last = view.back();
    require(last != ' ' && last != '\t', "no trailing blank");
  }
  // Saved with a byte-order mark, the list names the same views.
  if (content.compare(0, 3, "\xEF\xBB\xBF") != 0) {
    std::vector<std::string> marked;
    require(parseModelList("\xEF\xBB\xBF" + content, "base/", marked, &why) && marked == views,
            "a byte-order mark changes nothing");
  }
  return 0;
}
