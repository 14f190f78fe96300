#pragma once
// The self-update plugin: asks the update endpoint whether a newer version is
// offered, then downloads the offered executable beside the running one,
// verifies its minisign signature and replaces the running file with it.
// Nothing downloaded becomes executable or moves before it verifies.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/app.hpp"
#include "lib/command.hpp"
#include "lib/json.hpp"
#include "lib/result.hpp"

namespace orvane::update {

struct UpdaterConfig {
    // With {{target}}, {{arch}} and {{current_version}} to fill; empty when
    // the build has no update endpoint.
    std::string endpoint;
    // Base64 of a minisign public-key file; empty when the build has none.
    std::string pubkey;
    std::string current_version;
    std::string target = "linux";
    std::string arch;
    // The running executable, as recorded at start-up.
    std::filesystem::path executable;
    // How long a download may go without a byte, and how long it may take
    // in all: a peer that drips a byte now and then holds the one
    // installation there may be at a time no longer than that.
    std::chrono::milliseconds download_idle{60'000};
    std::chrono::milliseconds download_total{std::chrono::minutes(30)};
    // The largest package taken, with room for a build that keeps its debug
    // information (near 200 MB); one beyond it is refused before it is written.
    std::uint64_t max_package_bytes = 512 * 1024 * 1024;
};

// How many redirects the check and the download follow, each to https (or
// plain http to a loopback host); other requests follow none.
constexpr int max_update_redirects = 5;

UpdaterConfig built_in_updater_config(std::filesystem::path executable);
// "x86_64", "aarch64", ...: the processor this program was built for.
std::string_view build_arch();

struct SemanticVersion {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre_release;
};
// "1.2.3", "1.2.3-beta.1+build", strictly as semantic versioning writes
// them: no prefix, no blanks, no leading zeros ("00.6.0", "v0.6.0" and
// "1.0.0-01" are no versions); build metadata is dropped.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);
// Precedence as semantic versioning orders it: <0, 0 or >0.
int compare_precedence(const SemanticVersion& a, const SemanticVersion& b);

struct UpdateOffer {
    std::string version;
    std::optional<std::string> date;
    std::optional<std::string> notes;
    std::string url;
    std::string signature;
    json::Value raw;
};

// Reads a release description; the package comes from platforms["<target>-<arch>"],
// else from the top level. Failures read "invalid update description: <why>".
Result<UpdateOffer> read_update_description(std::string_view body, const std::string& platform);

// Whether the file is an ELF executable for this processor and byte order.
Status check_elf_executable(const std::filesystem::path& file);

// Moves `staged` over `target` with the target's mode: fsynced first, then
// renamed, then the directory fsynced. The staged file is removed on failure.
Status replace_executable(const std::filesystem::path& staged, const std::filesystem::path& target);

// Where the system's package manager owns the installed executable (under
// /usr, outside /usr/local, or /bin and /sbin), the text every updater
// command answers with instead of doing anything; none where the user's own
// installation may be replaced.
std::optional<std::string> package_manager_refusal(const std::filesystem::path& executable);

// One message of a download's progress: {event, data}.
using UpdateEvents = std::function<void(const json::Json& message)>;

class Updater final : public UpdaterPlugin {
public:
    explicit Updater(UpdaterConfig config);

    bool available() const { return !config_.endpoint.empty() && !config_.pubkey.empty(); }
    // Set when this installation belongs to the package manager.
    std::optional<std::string> refusal() const { return package_manager_refusal(config_.executable); }
    const UpdaterConfig& config() const { return config_; }

    // Null when nothing newer is offered, else the offer with its handle.
    boost::asio::awaitable<CommandResult> check(std::optional<std::chrono::milliseconds> timeout);
    // Started, Progress per piece, Finished; then verify and install. One at a time.
    boost::asio::awaitable<CommandResult> download_and_install(std::uint32_t rid, UpdateEvents events);
    CommandResult close(std::uint32_t rid);

private:
    std::optional<UpdateOffer> offer(std::uint32_t rid) const;
    boost::asio::awaitable<Result<std::filesystem::path>> download(const UpdateOffer& offer, const UpdateEvents& events,
                                                                   std::string& digest);

    UpdaterConfig config_;
    mutable std::mutex mutex_;
    std::map<std::uint32_t, UpdateOffer> offers_;
    std::uint32_t next_rid_ = 1;
    std::atomic<bool> installing_{false};
};

}  // namespace orvane::update
