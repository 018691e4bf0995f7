#pragma once
// Fixture writers: files of given content or size, folders and small trees.
// They throw std::runtime_error when the disk refuses, which fails the test
// that asked.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace test_support {

// Writes `content` over `path` (created when missing); `mode`, when given, is
// set afterwards.
void write_file(const std::string& path, const std::string& content, std::optional<mode_t> mode = std::nullopt);

// A file of `size` bytes of `fill`.
void write_sized(const std::string& path, std::size_t size, char fill = 'x');

// Files below `root`, each with the folders above it: {relative path, content}.
void make_tree(const std::string& root, const std::vector<std::pair<std::string, std::string>>& files);

// Everything in the file; empty when it cannot be read.
std::string read_file(const std::string& path);

// A new empty file (mode 0600); fails when something is there already.
void touch(const std::string& path);

// A new folder with exactly `mode`.
void make_dir(const std::string& path, mode_t mode = 0755);

// The permission bits of `path` itself (a link is not followed), 0 when absent.
unsigned mode_of(const std::string& path);

}  // namespace test_support
