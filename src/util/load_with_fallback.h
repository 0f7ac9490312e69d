// Reading a state file whose shape changed over time: the file is handed to
// an ordered list of parsers and the first one that accepts it wins, so older
// files keep loading after the program starts writing a newer shape.
#pragma once

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "util/atomic_file.h"
#include "util/error.h"

namespace lodestash::util {

template <class T>
using FileParser = std::function<Result<T>(std::string_view)>;

// The parsed value, or nullopt when the file does not exist (not an error)
// or no parser was given. Other read errors are returned as they are; when
// every parser fails, the last parser's error is returned.
template <class T>
Result<std::optional<T>> LoadWithFallback(const std::filesystem::path& path,
                                          const std::vector<FileParser<T>>& parsers) {
  auto data = ReadFile(path);
  if (!data) {
    if (IsErrno(data.error(), ENOENT)) return std::optional<T>();
    return data.error();
  }
  std::optional<Error> last;
  for (const auto& parse : parsers) {
    auto v = parse(*data);
    if (v) return std::optional<T>(std::move(v).value());
    last = v.error();
  }
  if (last) return *last;
  return std::optional<T>();
}

}  // namespace lodestash::util
