#pragma once
// Moves of the user's objects: both places reached from "/" without
// following links, every folder on the way compared with what was read
// when the move began, the source compared with its proven identity, one
// rename that never replaces, and the arrival checked.

#include <string>

#include "ov_native/model.hpp"

namespace ov_native {

// Moves the object proven to be `expected` (device, inode, size and both
// times) from `source` to `destination`; a refusal's text is the error.
Result<void> move_proven(const std::string& source, const std::string& destination, const OVIdentity& expected);

// Whether the two identities name the same object as a rename leaves it:
// device, inode, size and modification time.
bool same_object(const OVIdentity& a, const OVIdentity& b) noexcept;

// Whether anything, a link included, is at the path; an object that cannot
// be looked at counts as there.
bool something_at(const std::string& path);

// The engine's own Trash move: into the home's ".Trash" for an object on the
// home's device, else into "<top of its volume>/.Trashes/<uid>", under its
// own name or the first free one of "name 2", "name 3" ... (before the
// extension). Makes no folder and never copies. With `expected` only that
// object moves; else the one found as the move begins.
Result<std::string> move_to_trash(const std::string& home, const std::string& path,
                                  const OVIdentity* expected = nullptr);

// The engine's default Trash operation; a cleanup that finds it in place
// hands it the identity its checks proved.
struct DefaultTrash {
    std::string home;
    Result<std::string> operator()(const std::string& path) const { return move_to_trash(home, path); }
};

}  // namespace ov_native
