// A file written in pieces that replaces its target only once it is whole:
// the bytes go to a new temporary file beside the target, and Commit flushes
// it, renames it over the target and flushes the folder. Until then the
// target keeps whatever it held; an abandoned writer removes its temporary
// file, so a failed or interrupted download never leaves a partial file in
// place of a good one.
//
//   LS_TRY(auto w, util::AtomicFileWriter::Create(out, 0600));
//   LS_TRY_STATUS(w->Write(bytes));  // as often as needed
//   LS_TRY_STATUS(w->Commit());
//
// Not thread-safe: one thread writes and commits. The temporary file is
// "<folder>/.<name>.<random>.part", created with O_EXCL.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>

#include "util/bytes.h"
#include "util/error.h"

namespace lodestash::util {

class AtomicFileWriter {
 public:
  // Creates the temporary file (mode `mode`) in the target's folder. Errors:
  // "create <temp path>: <reason>" with the system error (a missing folder
  // gives ENOENT).
  static Result<std::unique_ptr<AtomicFileWriter>> Create(const std::filesystem::path& target,
                                                          mode_t mode = 0600);
  ~AtomicFileWriter();  // removes the temporary file unless committed
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  // Appends all of data. Error: "write <temp path>: <reason>".
  Status Write(ByteView data);
  // Flushes, renames over the target and flushes the folder. Any failure
  // removes the temporary file and leaves the target untouched. Writes and
  // commits after a commit fail.
  Status Commit();
  const std::filesystem::path& TempPath() const { return tmp_; }

 private:
  AtomicFileWriter(std::filesystem::path target, std::filesystem::path tmp, int fd)
      : target_(std::move(target)), tmp_(std::move(tmp)), fd_(fd) {}
  void abandon();

  const std::filesystem::path target_;
  const std::filesystem::path tmp_;
  int fd_;
  bool done_ = false;
};

}  // namespace lodestash::util
