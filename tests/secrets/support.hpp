/*
 * Supplies tests with a map-backed keychain and a fixture that redirects HOME. The two parts are
 * independent: a test fills or inspects the map and sets the failing call directly, while the
 * fixture swaps HOME before the test body and restores it afterwards. HOME belongs to the whole
 * process, so tests using the fixture must not run side by side in one process.
 */
#pragma once
// A keychain in memory that can be told to fail, and a private HOME for each
// test so the settings and the agent's files are the test's own.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "secrets/keychain.hpp"

namespace orvane::secrets::testing {

class FakeKeychain final : public Keychain {
public:
    std::map<std::string, std::string, std::less<>> items;
    // The call (read, write or remove; counted from 1) that fails; 0 never.
    int fail_on_call = 0;
    int calls = 0;

    Result<std::optional<std::string>> read(std::string_view account) override {
        if (refuses()) return fail("fake keychain refused " + std::string(account));
        auto it = items.find(account);
        // An absent account is a success holding an empty optional, so callers can tell it from a
        // refused call.
        if (it == items.end()) return std::optional<std::string>{};
        return std::optional<std::string>{it->second};
    }
    Status write(std::string_view account, std::string_view value) override {
        if (refuses()) return fail("fake keychain refused " + std::string(account));
        items[std::string(account)] = std::string(value);
        return success();
    }
    Status remove(std::string_view account) override {
        if (refuses()) return fail("fake keychain refused " + std::string(account));
        if (auto it = items.find(account); it != items.end()) items.erase(it);
        return success();
    }

private:
    // Refused calls count too: with fail_on_call = 2 the first call works, the second fails and
    // the third works again.
    bool refuses() { return ++calls == fail_on_call; }
};

class TemporaryHome : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so it needs a writable string, which then
        // holds the real path.
        std::string pattern = (std::filesystem::temp_directory_path() / "orvane-home-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        home = pattern;
        // Stays empty when HOME was unset, so TearDown removes the variable again instead of
        // setting it to an empty text.
        if (const char* old = std::getenv("HOME")) saved_home = old;
        ::setenv("HOME", home.c_str(), 1);
    }
    void TearDown() override {
        if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
        else ::unsetenv("HOME");
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }

    std::filesystem::path settings_file() const { return home / ".config" / "orvane" / "dev-secrets.json"; }
    std::filesystem::path subscriptions_file() const { return home / ".hermes" / "webhook_subscriptions.json"; }

    static void write_file(const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string read_file(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::filesystem::path home;
    std::optional<std::string> saved_home;
};

}  // namespace orvane::secrets::testing
