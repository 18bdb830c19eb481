// SPDX-License-Identifier: MIT
// What the tool side's tests share: a temporary folder that removes itself, reading a whole file, and an assertion
// on a typed error's kind and message that says what was thrown instead.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

namespace testsupport {

// A new folder under TMPDIR (else /tmp), made with mkdtemp, removed with all it holds when the object goes. `stem`
// starts the folder's name, so that a folder left by a crashed test says which test made it.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const std::string& stem = "proxsteer-test")
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + stem + ".XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            ADD_FAILURE() << "cannot make a folder " << pattern << ": " << std::strerror(errno);
        else
            path_ = pattern;
    }
    ~TemporaryFolder()
    {
        if (path_.empty()) return;
        std::error_code error;
        // A folder a test made unreadable is opened up first, so that its files can go.
        for (auto it = std::filesystem::recursive_directory_iterator(path_, error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
            if (it->is_directory(error) && !it->is_symlink(error))
                std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, error);
        std::filesystem::remove_all(path_, error);
        EXPECT_FALSE(error) << "cannot remove " << path_ << ": " << error.message();
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The folder's name as a string, and the name of an entry in it.
    std::string str() const { return path_.string(); }
    std::string at(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// The whole of a file's bytes; "" when it cannot be read.
inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Success when `work` throws an E whose kind() is `kind` and whose what() is `message`; otherwise a failure that
// says what was thrown (or that nothing was).
template <typename E, typename Work>
::testing::AssertionResult throwsError(Work&& work, decltype(std::declval<const E&>().kind()) kind,
                                       std::string_view message)
{
    try {
        work();
    } catch (const E& e) {
        const std::string what = e.what();
        if (e.kind() != kind)
            return ::testing::AssertionFailure() << "the error's kind is " << static_cast<int>(e.kind()) << ", not "
                                                 << static_cast<int>(kind) << " (message: \"" << what << "\")";
        if (what != message)
            return ::testing::AssertionFailure() << "the message is \"" << what << "\", not \"" << message << "\"";
        return ::testing::AssertionSuccess();
    } catch (const std::exception& e) {
        return ::testing::AssertionFailure() << "another exception was thrown: \"" << e.what() << "\"";
    }
    return ::testing::AssertionFailure() << "nothing was thrown";
}

} // namespace testsupport
