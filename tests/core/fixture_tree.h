// A temporary directory tree for tests of readers that take a root prefix:
// files with contents, symbolic links and copies of committed fixture trees.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace quor_test {

class FixtureTree {
public:
    FixtureTree() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "quor-tree-XXXXXX").string();
        root_ = ::mkdtemp(tmpl.data());
    }
    ~FixtureTree() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    FixtureTree(const FixtureTree&) = delete;
    FixtureTree& operator=(const FixtureTree&) = delete;

    const std::filesystem::path& root() const { return root_; }

    // Writes root/rel with exactly these bytes, creating its folders.
    void put(const std::string& rel, std::string_view bytes) const {
        const auto path = root_ / rel;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    void dir(const std::string& rel) const { std::filesystem::create_directories(root_ / rel); }
    // Makes root/rel a symbolic link holding target (relative links stay inside the tree).
    void link(const std::string& rel, const std::string& target) const {
        const auto path = root_ / rel;
        std::filesystem::create_directories(path.parent_path());
        std::filesystem::create_directory_symlink(target, path);
    }
    // Copies a committed fixture tree (symbolic links kept as links) into root.
    void copy_from(const std::filesystem::path& fixture) const {
        std::filesystem::copy(fixture, root_,
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
    }

private:
    std::filesystem::path root_;
};

}  // namespace quor_test
