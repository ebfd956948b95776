// The operating system's text of an errno value in the form error messages
// show it: "No such file or directory (os error 2)".
#pragma once

#include <string>

namespace platform::text {

std::string os_error_text(int errno_value);

}  // namespace platform::text
