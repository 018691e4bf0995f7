#pragma once
// Bodies run in a forked child: what a test cannot do in its own process
// (drop root's rights, cap the address space) without harming the others.

#include <functional>
#include <string>
#include <string_view>

namespace test_support {

// The answers of the helpers themselves, in angle brackets so that a body's
// own answer is told from them.
inline constexpr std::string_view kPipeFailed = "<pipe failed>";
inline constexpr std::string_view kForkFailed = "<fork failed>";
inline constexpr std::string_view kChildDidNotFinish = "<child did not finish>";
inline constexpr std::string_view kCouldNotDropPrivileges = "<could not drop privileges>";
// followed by what() and ">", or just "<exception>" for anything else thrown
inline constexpr std::string_view kExceptionPrefix = "<exception";

// Runs `body` in a forked child and answers what it answered there (by
// convention the empty text for success), or one of the texts above.
std::string run_in_child(const std::function<std::string()>& body);

// The same as the unprivileged user 65534 when the caller is root; otherwise
// the body runs with the caller's own rights, which are no root's already.
std::string run_unprivileged(const std::function<std::string()>& body);

// True when `answer` is one of the helpers' texts: the body did not run to its
// end or its answer did not come back.
bool child_failed(std::string_view answer);

}  // namespace test_support
