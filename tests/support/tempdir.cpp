/*
 * Gives each test a unique folder made by mkdtemp under $TMPDIR (or /tmp), which is removed when
 * the TempDir is destroyed. writeText and readText move whole files as raw bytes and throw on
 * failure. ScopedEnv saves one environment variable and puts it back later. digests maps each
 * top-level entry of a folder to its SHA-256.
 */
#include "support/tempdir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/crypto.hpp"

namespace sitewarden::test {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp rewrites the six X's in place, which is why the
    // buffer must be writable.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/sw-test-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code ignore;
        // Symlinked folders are skipped, because permissions() follows links and would change a
        // target outside the tree.
        if (it->is_directory(ignore) && !it->is_symlink(ignore))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignore);
    }
    // Errors go into ec and are ignored, since a destructor must not throw; a folder that cannot
    // be removed stays behind.
    std::filesystem::remove_all(path_, ec);
}

void writeText(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f) throw std::runtime_error("write " + path.string());
}

std::string readText(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("read " + path.string());
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) {
        had_ = true;
        old_ = old;
    }
    // A null value unsets the variable for the object's life.
    if (value) setenv(name_.c_str(), value, 1);
    else unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (had_) setenv(name_.c_str(), old_.c_str(), 1);
    else unsetenv(name_.c_str());
}

std::map<std::string, std::string> digests(const std::filesystem::path& dir) {
    std::map<std::string, std::string> all;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        auto d = sha256File(e.path().string());
        // Only the top level is walked. An entry whose digest fails maps to the text "unreadable"
        // instead of failing the whole map.
        all[e.path().filename().string()] = d ? d->sha256 : "unreadable";
    }
    return all;
}

}  // namespace sitewarden::test
