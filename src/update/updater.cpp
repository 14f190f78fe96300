/*
 * Finds, fetches and installs a newer build of the running program. A check fills in the endpoint
 * URL, reads the description that comes back and, when its version outranks the running one,
 * stores the offer under a numeric handle; the install call later looks that handle up. The
 * download is hashed while it is written to a temporary file beside the executable, then has to
 * pass the signature and ELF checks before a rename puts it in place. Offers are shared under a
 * mutex, and an atomic flag admits one installation at a time.
 */
#include "update/updater.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <fstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "auth/config.hpp"
#include "update/minisign.hpp"
#include "lib/process.hpp"
#include "lib/text.hpp"
#include "net/http_client.hpp"

namespace orvane::update {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

constexpr const char* not_available = "updates are not available in this build";

// Reads errno, so it must run before any other call that may change it.
std::string os_error() { return process::os_error_text(errno); }

// The search resumes after the inserted text, so a replacement that contains `from` cannot loop.
// `from` must not be empty.
void replace_all(std::string& text, std::string_view from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

bool is_numeric(std::string_view identifier) {
    return !identifier.empty() && identifier.find_first_not_of("0123456789") == std::string_view::npos;
}

bool has_leading_zero(std::string_view number) { return number.size() > 1 && number.front() == '0'; }

// 19 digits at most: the largest such number, 9999999999999999999, still fits in 64 bits, so
// std::stoull cannot throw here.
std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (!is_numeric(text) || text.size() > 19 || has_leading_zero(text)) return std::nullopt;
    return std::stoull(std::string(text));
}

bool is_identifier(std::string_view identifier) {
    return !identifier.empty() &&
           identifier.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") ==
               std::string_view::npos;
}

// Keeps empty pieces: "1..2" gives "1", "" and "2", and an empty text gives one empty piece. The
// version parser relies on this to reject stray dots.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        auto end = text.find(separator, start);
        pieces.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return pieces;
        start = end + 1;
    }
}

// Orders two pre-release identifiers. Numbers are compared as text, so they may be longer than 64
// bits hold: the shorter one is smaller ("9" before "10"), and equal lengths compare digit by
// digit. A number ranks below a word, and words compare by byte, so "Beta" comes before "alpha".
int compare_identifiers(const std::string& a, const std::string& b) {
    const bool a_numeric = is_numeric(a), b_numeric = is_numeric(b);
    if (a_numeric && b_numeric) {
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;  // no leading zeros
        return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    }
    if (a_numeric != b_numeric) return a_numeric ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

Result<std::string> required_text(const json::Value& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end()) return fail("missing field `" + std::string(key) + "`");
    if (!it->is_string()) return json::type_error(*it, "a string");
    return it->get<std::string>();
}

// A missing key and an explicit null both give an empty optional; a value of another type is a
// failure.
Result<std::optional<std::string>> optional_text(const json::Value& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return json::type_error(*it, "a string");
    return std::optional<std::string>{it->get<std::string>()};
}

Failure invalid_description(const std::string& why) { return fail("invalid update description: " + why); }

// Removes the staged download unless it was installed.
class StagedFile {
public:
    // Takes ownership of both the descriptor and the path. A descriptor of -1 means there is
    // nothing to close and only the file itself is guarded.
    StagedFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
    ~StagedFile() {
        close();
        if (!kept_) ::unlink(path_.c_str());
    }
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // Uses the target's own directory because a rename works only within one filesystem. For a
    // target "/opt/a/app" the name is "/opt/a/.app.update-" plus six characters, which mkostemp
    // writes into `pattern` in place.
    static Result<std::unique_ptr<StagedFile>> create_beside(const fs::path& target) {
        std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
        const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // mode 0600
        if (fd < 0) return fail("cannot create a file beside " + target.string() + ": " + os_error());
        return std::make_unique<StagedFile>(fd, fs::path(pattern));
    }

    Status write(std::string_view bytes) {
        // A write may take only part of the bytes or be interrupted by a signal; the loop goes on
        // with what is left.
        while (!bytes.empty()) {
            const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
            if (written < 0 && errno == EINTR) continue;
            if (written < 0) return fail("cannot write " + path_.string() + ": " + os_error());
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
        return success();
    }
    // May be called repeatedly: the descriptor is reset to -1, so the destructor does not close a
    // number that has since been reused.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void keep() { kept_ = true; }
    const fs::path& path() const { return path_; }

private:
    int fd_;
    fs::path path_;
    bool kept_ = false;
};

// The staged file's bytes through a read-only mapping: a legacy signature
// is checked over the whole file at once, and a mapping lets the kernel page
// it in and out instead of copying it into the heap.
class MappedFile {
public:
    static Result<std::unique_ptr<MappedFile>> open(const fs::path& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return fail("cannot read " + path.string() + ": " + os_error());
        struct stat info {};
        if (::fstat(fd, &info) != 0) {
            // Taken before the close, which may overwrite errno.
            const std::string why = os_error();
            ::close(fd);
            return fail("cannot read " + path.string() + ": " + why);
        }
        auto mapped = std::unique_ptr<MappedFile>(new MappedFile());
        mapped->size_ = static_cast<std::size_t>(info.st_size);
        // mmap refuses a length of zero, so an empty file stays unmapped and `bytes()` returns an
        // empty view.
        if (mapped->size_ > 0) {
            void* at = ::mmap(nullptr, mapped->size_, PROT_READ, MAP_PRIVATE, fd, 0);
            if (at == MAP_FAILED) {
                const std::string why = os_error();
                ::close(fd);
                return fail("cannot read " + path.string() + ": " + why);
            }
            // Set only after a successful mapping, so the destructor never unmaps a failed one.
            // The mapping outlives the descriptor closed below.
            mapped->data_ = at;
            ::madvise(at, mapped->size_, MADV_SEQUENTIAL);
        }
        ::close(fd);
        return mapped;
    }
    ~MappedFile() {
        if (data_) ::munmap(data_, size_);
    }
    // The view is valid only as long as this object lives.
    std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

private:
    MappedFile() = default;
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

// `digest` is the BLAKE2b-512 of the downloaded bytes. A prehashed signature is checked against it
// without reading the file again; a legacy one needs the bytes, so the file is mapped. Each
// failure gets the same prefix, whether the key, the signature or the file was at fault.
Status verify_download(const std::string& pubkey, const UpdateOffer& offer, const fs::path& file,
                       const std::string& digest) {
    auto invalid = [](const std::string& why) { return fail("update signature is invalid: " + why); };
    auto key = minisign::read_public_key(pubkey);
    if (!key) return invalid(key.error());
    auto signature = minisign::read_signature(offer.signature);
    if (!signature) return invalid(signature.error());
    Status verified = success();
    if (signature->prehashed) {
        verified = minisign::verify_digest(*key, *signature, digest);
    } else {
        auto mapped = MappedFile::open(file);
        if (!mapped) return invalid(mapped.error());
        verified = minisign::verify(*key, *signature, (*mapped)->bytes());
    }
    if (!verified) return invalid(verified.error());
    return success();
}

json::Json offer_json(std::uint32_t rid, const std::string& current_version, const UpdateOffer& offer) {
    // `raw` is a json::Value while the answer is a json::Json, so it is carried over by way of its
    // text.
    return json::Json{{"rid", rid},
                      {"currentVersion", current_version},
                      {"version", offer.version},
                      {"date", json::or_null(offer.date)},
                      {"body", json::or_null(offer.notes)},
                      {"rawJson", json::Json::parse(json::dump(offer.raw))}};
}

json::Json event_message(const char* event, json::Json data) {
    return json::Json{{"event", event}, {"data", std::move(data)}};
}

// The check and the download follow redirects to where packages are hosted;
// each step must be https, or plain http to a loopback host as the endpoint may be.
net::RedirectPolicy update_redirects() {
    return net::RedirectPolicy{max_update_redirects,
                               [](const net::Url& next) { return auth::origin_problem(next.text()); }};
}

// "30 minutes", "1.5 seconds".
std::string duration_text(std::chrono::milliseconds duration) {
    const auto ms = duration.count();
    // 1'800'000 ms divides evenly and gives "30 minutes". 1'500 ms does not, so its wording comes
    // from timed_out_text with the leading phrase cut off; that text has to keep starting with
    // exactly this phrase.
    if (ms % 60'000 == 0) return std::to_string(ms / 60'000) + (ms == 60'000 ? " minute" : " minutes");
    return process::timed_out_text(duration).substr(std::string_view("timed out after ").size());
}

}  // namespace

// The name fills {{arch}} in the endpoint and forms the second half of the platform key, as in
// "linux-x86_64", so it has to match the names that release descriptions use.
std::string_view build_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "i686";
#elif defined(__arm__)
    return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#else
    return "unknown";
#endif
}

UpdaterConfig built_in_updater_config(fs::path executable) {
    UpdaterConfig config;
    const std::string api_base = auth::built_in_login_config().api_base;
    // Without an API base the endpoint stays empty, `available()` is false, and both checking and
    // installing answer that updates are not available.
    if (!api_base.empty()) config.endpoint = api_base + "/updates/{{target}}/{{arch}}/{{current_version}}?channel=beta";
    config.pubkey = ORVANE_UPDATER_PUBKEY;
    config.current_version = ORVANE_APP_VERSION;
    config.arch = std::string(build_arch());
    config.executable = std::move(executable);
    return config;
}

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
    // Build metadata is cut off first because it may contain a '-', which would otherwise be taken
    // for the start of a pre-release: "1.0.0+a-b" has none. It is still validated, so "1.0.0+" is
    // rejected.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        for (const auto& identifier : split(text.substr(plus + 1), '.'))
            if (!is_identifier(identifier)) return std::nullopt;
        text = text.substr(0, plus);
    }
    std::string_view core = text, pre;
    // Only the first '-' separates; later ones belong to the identifiers, so "1.0.0-rc-2" has the
    // single identifier "rc-2".
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        core = text.substr(0, dash);
        pre = text.substr(dash + 1);
        if (pre.empty()) return std::nullopt;
    }
    auto numbers = split(core, '.');
    if (numbers.size() != 3) return std::nullopt;
    SemanticVersion version;
    auto major = parse_number(numbers[0]), minor = parse_number(numbers[1]), patch = parse_number(numbers[2]);
    if (!major || !minor || !patch) return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    if (!pre.empty()) {
        version.pre_release = split(pre, '.');
        // A leading zero is refused only in all-digit identifiers: "01" fails, "0a" passes. The
        // comparison by length depends on this.
        for (const auto& identifier : version.pre_release)
            if (!is_identifier(identifier) || (is_numeric(identifier) && has_leading_zero(identifier)))
                return std::nullopt;
    }
    return version;
}

int compare_precedence(const SemanticVersion& a, const SemanticVersion& b) {
    // The first differing number decides, compared as a number: 0.10.0 ranks above 0.9.5 because
    // 10 is greater than 9.
    for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}})
        if (x != y) return x < y ? -1 : 1;
    if (a.pre_release.empty() || b.pre_release.empty()) {
        if (a.pre_release.empty() == b.pre_release.empty()) return 0;
        return a.pre_release.empty() ? 1 : -1;  // a release outranks its pre-releases
    }
    // The first differing identifier decides, so "beta.2" comes before "beta.10". When one list is
    // the start of the other, the shorter ranks lower: "beta" before "beta.1".
    for (std::size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i)
        if (int order = compare_identifiers(a.pre_release[i], b.pre_release[i]); order != 0) return order;
    if (a.pre_release.size() == b.pre_release.size()) return 0;
    return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

// Checks everything that installing needs, so a returned offer has a version that parses, a URL
// that passed the origin check and a signature text. The signature itself is decoded only after
// the download.
Result<UpdateOffer> read_update_description(std::string_view body, const std::string& platform) {
    auto parsed = json::parse_text(body);
    if (!parsed) return invalid_description(parsed.error());
    const json::Value& root = *parsed;
    if (!root.is_object()) return invalid_description(json::type_error(root, "a JSON object").message);
    UpdateOffer offer;
    auto version = required_text(root, "version");
    if (!version) return invalid_description(version.error());
    if (!parse_semantic_version(*version)) return invalid_description("`" + *version + "` is not a semantic version");
    offer.version = *version;
    auto notes = optional_text(root, "notes");
    auto date = optional_text(root, "pub_date");
    if (!notes) return invalid_description(notes.error());
    if (!date) return invalid_description(date.error());
    offer.notes = *notes;
    offer.date = *date;

    // Version, notes and date are read from the top level in either case; only the URL and
    // signature depend on the platform. An entry that is present but not an object is an error and
    // does not fall back to the top level.
    const json::Value* package = &root;
    if (auto platforms = root.find("platforms"); platforms != root.end() && platforms->is_object()) {
        if (auto entry = platforms->find(platform); entry != platforms->end()) {
            if (!entry->is_object()) return invalid_description(json::type_error(*entry, "a JSON object").message);
            package = &*entry;
        }
    }
    auto url = required_text(*package, "url");
    if (!url) return invalid_description(url.error());
    auto signature = required_text(*package, "signature");
    if (!signature) return invalid_description(signature.error());
    if (auto problem = auth::origin_problem(*url)) return invalid_description("package URL: " + *problem);
    offer.url = *url;
    offer.signature = *signature;
    offer.raw = root;
    return offer;
}

Status check_elf_executable(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    Elf64_Ehdr header{};
    // A file shorter than the header fails the read and is reported like one with the wrong magic
    // bytes.
    if (!in.read(reinterpret_cast<char*>(&header), sizeof header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0)
        return fail("the package is not an ELF executable");
#if defined(__x86_64__)
    constexpr std::uint16_t machine = EM_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint16_t machine = EM_AARCH64;
#else
    constexpr std::uint16_t machine = EM_NONE;
#endif
    // Class and byte order come from single bytes in `e_ident`, which read the same on any
    // machine; the fields after them are in the file's own byte order.
    const bool native_class = header.e_ident[EI_CLASS] == (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32);
    const bool native_order =
        header.e_ident[EI_DATA] == (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB);
    if (!native_class || !native_order || header.e_machine != machine)
        return fail("the package is an ELF file for another machine");
    // Position-independent executables carry the type ET_DYN, so both types are accepted.
    if (header.e_type != ET_EXEC && header.e_type != ET_DYN) return fail("the package is not an ELF executable");
    return success();
}

Status replace_executable(const fs::path& staged, const fs::path& target) {
    // The message, including os_error(), is built by the caller before this runs, so the unlink
    // cannot change the reported errno.
    auto give_up = [&](const std::string& why) {
        ::unlink(staged.c_str());
        return fail(why);
    };
    struct stat current {};
    if (::stat(target.c_str(), &current) != 0) return give_up("cannot read " + target.string() + ": " + os_error());
    const int fd = ::open(staged.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return give_up("cannot open " + staged.string() + ": " + os_error());
    // The staged file was created with mode 0600 and takes over the target's permission bits: a
    // st_mode of 0100755 masked with 07777 gives 0755. The sync comes before the rename so that a
    // crash cannot leave the target's name on a file whose contents never reached the disk. A
    // read-only descriptor is enough for both calls.
    const bool settled = ::fchmod(fd, current.st_mode & 07777) == 0 && ::fsync(fd) == 0;
    // Saved before the close below, which may change errno.
    const std::string settle_error = settled ? "" : os_error();
    ::close(fd);
    if (!settled) return give_up("cannot prepare " + staged.string() + ": " + settle_error);
    // The rename swaps the name in one step, so the target is either the old file or the new one.
    // The running process keeps its old file open and goes on unaffected.
    if (::rename(staged.c_str(), target.c_str()) != 0)
        return give_up("cannot replace " + target.string() + ": " + os_error());
    // The rename itself reaches the disk with the directory.
    const int directory = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new executable is already in place here, so a directory that cannot be opened or synced
    // does not turn the result into a failure.
    if (directory >= 0) {
        ::fsync(directory);
        ::close(directory);
    }
    return success();
}

std::optional<std::string> package_manager_refusal(const fs::path& executable) {
    // Resolves ".." by text alone: "/usr/local/../bin/app" becomes "/usr/bin/app" and is refused.
    const fs::path normal = executable.lexically_normal();
    const fs::path directory = normal.parent_path();
    auto under = [&](const char* prefix) {
        const fs::path base(prefix);
        // Compares whole path components, so "/usr" covers "/usr/bin/app" but not "/usrdata/app".
        auto mismatch = std::mismatch(base.begin(), base.end(), normal.begin(), normal.end());
        return mismatch.first == base.end();
    };
    // Has to come before the "/usr" test, which would also match "/usr/local".
    if (!normal.is_absolute() || under("/usr/local")) return std::nullopt;
    if (!under("/usr") && !under("/bin") && !under("/sbin")) return std::nullopt;
    return "Hey Orvane is installed in " + directory.string() +
           ", where the system's package manager owns it: update it through the package manager";
}

Updater::Updater(UpdaterConfig config) : config_(std::move(config)) {}

awaitable<CommandResult> Updater::check(std::optional<std::chrono::milliseconds> timeout) {
    if (!available()) co_return fail(not_available);
    std::string url = config_.endpoint;
    replace_all(url, "{{target}}", config_.target);
    replace_all(url, "{{arch}}", config_.arch);
    replace_all(url, "{{current_version}}", config_.current_version);
    // Checked after the placeholders are filled, so the test sees the URL that is really
    // requested.
    if (auto problem = auth::origin_problem(url)) co_return fail("failed to check for updates: " + *problem);

    net::HttpRequest request{
        .method = "GET", .url = url, .headers = {{"Accept", "application/json"}}, .timeout = timeout};
    auto pending = co_await net::send_following_redirects(std::move(request), update_redirects());
    if (!pending) co_return fail("failed to check for updates: " + pending.error());
    // 204 is the endpoint's way of saying there is no update, so it gives null and not an error.
    if (pending->status() == 204) co_return json::raw_null();
    if (pending->status() != 200) co_return fail("update endpoint answered HTTP " + std::to_string(pending->status()));
    auto body = co_await pending->read_body();
    if (!body) co_return fail("failed to check for updates: " + body.error());

    auto offer = read_update_description(*body, config_.target + "-" + config_.arch);
    if (!offer) co_return offer.failure();
    const auto offered = parse_semantic_version(offer->version);
    const auto running = parse_semantic_version(config_.current_version);
    // `*offered` needs no test because the description reader has already parsed the same text. A
    // running version that does not parse gives null, as does an equal or older offer.
    if (!running || compare_precedence(*offered, *running) <= 0) co_return json::raw_null();

    // Locked only after the last co_await, so the mutex is never held while the coroutine is
    // suspended. Each successful check stores a new entry, which stays until its handle is closed.
    std::lock_guard lock(mutex_);
    const std::uint32_t rid = next_rid_++;
    offers_.emplace(rid, *offer);
    co_return json::raw(offer_json(rid, config_.current_version, *offer));
}

// Returns a copy, so closing the handle during a download does not disturb that download.
std::optional<UpdateOffer> Updater::offer(std::uint32_t rid) const {
    std::lock_guard lock(mutex_);
    auto it = offers_.find(rid);
    if (it == offers_.end()) return std::nullopt;
    return it->second;
}

CommandResult Updater::close(std::uint32_t rid) {
    std::lock_guard lock(mutex_);
    if (offers_.erase(rid) == 0) return fail("unknown update handle " + std::to_string(rid));
    return json::raw_null();
}

// Returns the path of the complete staged file and passes its removal on to the caller. `digest`
// is set only on success. On any failure the local guard deletes the partial file.
awaitable<Result<fs::path>> Updater::download(const UpdateOffer& offer, const UpdateEvents& events,
                                              std::string& digest) {
    auto staged = StagedFile::create_beside(config_.executable);
    if (!staged) co_return fail("failed to install update: " + staged.error());

    // The clock starts before the request is sent, so connecting and redirects use up part of the
    // total as well.
    const auto until = std::chrono::steady_clock::now() + config_.download_total;
    auto took_too_long = [&] {
        return fail("failed to download update: it took longer than " + duration_text(config_.download_total));
    };
    net::HttpRequest request{.method = "GET",
                             .url = offer.url,
                             .timeout = std::min(config_.download_idle, config_.download_total),
                             .max_body_bytes = config_.max_package_bytes};
    auto pending = co_await net::send_following_redirects(std::move(request), update_redirects());
    if (!pending) co_return fail("failed to download update: " + pending.error());
    if (pending->status() < 200 || pending->status() > 299)
        co_return fail("failed to download update: server answered HTTP " + std::to_string(pending->status()));

    const auto length = pending->content_length();
    // `contentLength` is null when the server does not state a length, so a listener cannot rely
    // on a percentage.
    events(event_message("Started", {{"contentLength", length ? json::Json(*length) : json::Json(nullptr)}}));
    minisign::Blake2b512 hash;
    while (true) {
        auto piece = co_await pending->read_body_chunk(config_.download_idle, until);
        // A failed read may come from the idle limit, the total limit or the connection; the clock
        // tells whether the total had run out, and that case gets its own message.
        if (!piece && std::chrono::steady_clock::now() >= until) co_return took_too_long();
        if (!piece) co_return fail("failed to download update: " + piece.error());
        // A successful read without a piece marks the end of the body.
        if (!*piece) break;
        hash.update(**piece);
        if (auto written = (*staged)->write(**piece); !written)
            co_return fail("failed to download update: " + written.error());
        events(event_message("Progress", {{"chunkLength", (*piece)->size()}}));
    }
    (*staged)->close();
    // Reports only that all bytes have arrived; verification and installation follow, and their
    // outcome is the command's result.
    events(event_message("Finished", nullptr));
    digest = hash.finish();
    (*staged)->keep();
    co_return (*staged)->path();
}

// The coroutine uses this object until it ends, so the Updater must outlive it. The offer stays
// stored afterwards, which lets a failed installation be tried again with the same handle.
awaitable<CommandResult> Updater::download_and_install(std::uint32_t rid, UpdateEvents events) {
    if (!available()) co_return fail(not_available);
    auto found = offer(rid);
    if (!found) co_return fail("unknown update handle " + std::to_string(rid));
    if (auto refused = refusal()) co_return fail(*refused);
    // Tests and sets in one step, so of two simultaneous calls only one goes on. The guard below
    // is created only after winning, otherwise a refused call would clear the other one's flag.
    if (installing_.exchange(true)) co_return fail("failed to install update: another update is being installed");
    struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag = false; }
    } release{installing_};

    std::string digest;
    auto staged = co_await download(*found, events, digest);
    if (!staged) co_return staged.failure();
    // Declared after `release` and therefore destroyed before it: the staged file is gone before
    // another installation can start.
    StagedFile cleanup(-1, *staged);  // removed on every path but the rename
    if (auto verified = verify_download(config_.pubkey, *found, *staged, digest); !verified)
        co_return verified.failure();
    if (auto elf = check_elf_executable(*staged); !elf) co_return fail("failed to install update: " + elf.error());
    if (auto replaced = replace_executable(*staged, config_.executable); !replaced)
        co_return fail("failed to install update: " + replaced.error());
    // The rename has moved the staged file to its final name, so nothing is left to remove.
    cleanup.keep();
    co_return json::raw_null();
}

}  // namespace orvane::update
