/*
 * Refuses bad arguments of a part upload with a message that names the argument. The tests on the
 * values themselves come first, and the file system is asked once, only after they pass. The first
 * failure ends the check.
 */
#include "kivnativeclient_jni/kiv_client/part_file_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "platform/text/os_error.h"
#include "platform/text/trim.h"

namespace kivnativeclient_jni::kiv_client {
namespace {

// An unexpected converts to any ArgResult, so one helper serves every check.
std::unexpected<NativeErrorInfo> refuse(std::string message) {
  return std::unexpected(NativeErrorInfo::local(std::move(message)));
}

}  // namespace

ArgResult<void> check_not_blank(std::string_view text, std::string_view name) {
  if (platform::text::trim_whitespace(text).empty()) {
    return refuse(fmt::format("{} must not be blank", name));
  }
  return {};
}

ArgResult<void> check_part_file(std::string_view file_path, std::int64_t part_number,
                                std::int64_t length) {
  if (auto blank = check_not_blank(file_path, "filePath"); !blank) return blank;
  if (part_number < 1 || part_number > kMaxPartNumber) {
    return refuse(fmt::format("partNumber must be between 1 and {}", kMaxPartNumber));
  }
  if (length < 0) return refuse("length must be non-negative");
  // A NUL inside the text would make the system look at a shorter, other path.
  if (file_path.find('\0') != std::string_view::npos) {
    // No system call has failed here, so EINVAL is supplied by hand to give the same message form
    // as a real lstat failure.
    return refuse(
        fmt::format("filePath is not readable: {}", platform::text::os_error_text(EINVAL)));
  }
  // A string_view need not end in NUL, but lstat needs a terminated string.
  const std::string path(file_path);
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    // Saved at once, because building the message may call functions that overwrite errno.
    const int error = errno;
    return refuse(
        fmt::format("filePath is not readable: {}", platform::text::os_error_text(error)));
  }
  if (!S_ISREG(status.st_mode)) return refuse("filePath must be a regular file");
  if (static_cast<std::int64_t>(status.st_size) != length) {
    return refuse(fmt::format("length {} must equal file size {}", length, status.st_size));
  }
  return {};
}

}  // namespace kivnativeclient_jni::kiv_client
