/*
 * Reads one whole input into memory in 64 KiB chunks, from the given stream when the path is "-"
 * and from a file otherwise. Each chunk is measured against the room left under the limit before
 * it is appended, so the result never grows past the limit. After a failure it may hold the part
 * already read.
 */
#include "input.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace brenquil::inspector
{

namespace
{

constexpr size_t kChunk = 64 * 1024;

std::string over_limit(std::string_view path, size_t limit)
{
  return std::string(path == "-" ? "standard input" : path) + " holds more than " +
    std::to_string(limit) + " bytes";
}

Status read_stream(std::istream & in, size_t limit, std::string & bytes)
{
  std::string chunk(kChunk, '\0');
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = static_cast<size_t>(in.gcount());
    // The subtraction cannot wrap, since bytes.size() never exceeds limit; adding got to the size
    // could, with a limit near the top of size_t.
    if (got > limit - bytes.size()) {
      return Status::fail(over_limit("-", limit));
    }
    bytes.append(chunk.data(), got);
  }
  // A read that meets the end of input sets failbit along with eofbit, so only bad() points to a
  // read error.
  if (in.bad()) {
    return Status::fail("cannot read standard input");
  }
  return Status::success();
}

struct FileCloser
{
  void operator()(std::FILE * file) const { std::fclose(file); }
};

}  // namespace

Status read_all(std::string_view path, std::istream & in, size_t limit, std::string & bytes)
{
  bytes.clear();
  if (path == "-") {
    return read_stream(in, limit, bytes);
  }
  const std::string name(path);
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(name.c_str(), "rb"));
  if (!file) {
    return Status::fail("cannot open " + name + ": " + std::strerror(errno));
  }
  std::string chunk(kChunk, '\0');
  for (;;) {
    const size_t got = std::fread(chunk.data(), 1, chunk.size(), file.get());
    if (got > limit - bytes.size()) {
      return Status::fail(over_limit(path, limit));
    }
    bytes.append(chunk.data(), got);
    // A short fread means the end or an error; ferror below tells which.
    if (got < chunk.size()) {
      break;
    }
  }
  if (std::ferror(file.get())) {
    return Status::fail("cannot read " + name + ": " + std::strerror(errno));
  }
  return Status::success();
}

}  // namespace brenquil::inspector
