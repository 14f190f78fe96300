/*
 * Checks minisign verification from two sides: with signatures made in the process by
 * MinisignSigner, and with the real `minisign` program in a temporary directory. Most checks go
 * through verify_base64, which reads the key, reads the signature and then verifies, so one error
 * text shows which stage refused. The altered inputs change one thing at a time, to tie each
 * message to its cause. The tool tests run in both directions, so that the signer and the verifier
 * cannot merely agree with each other on a wrong format.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "update/minisign.hpp"
#include "lib/process.hpp"
#include "tests/update/minisign_signer.hpp"

namespace orvane::update::testing {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Both inputs are the Base64 of a whole file. The first failure is returned as it is, so a bad key
// hides whatever is wrong with the signature or the data.
Status verify_base64(const std::string& key_base64, const std::string& signature_base64, const std::string& data) {
    auto key = minisign::read_public_key(key_base64);
    if (!key) return key.failure();
    auto signature = minisign::read_signature(signature_base64);
    if (!signature) return signature.failure();
    return minisign::verify(*key, *signature, data);
}

// Replaces the trusted comment line of a signature file.
std::string with_trusted_comment(std::string file, const std::string& comment) {
    // The search starts after the first line because "untrusted comment: " itself contains
    // "trusted comment: ". The signature over the old comment stays in place, which is what makes
    // the edit detectable.
    const auto start = file.find("trusted comment: ", file.find('\n'));
    const auto end = file.find('\n', start);
    return file.replace(start, end - start, "trusted comment: " + comment);
}

struct SignatureCase {
    const char* name;
    // Gets the data before the suffix is added and returns the plain text of a signature file; the
    // loop encodes it.
    std::function<std::string(const MinisignSigner& signer, const std::string& data)> signature_file;
    std::string data_suffix;  // appended to the data after signing
    std::string expected;  // empty: verifies
};

TEST(MinisignSignatures, VerifyOnlyUntouchedFilesFromTheTrustedKey) {
    const MinisignSigner signer;
    const MinisignSigner other;
    // The literal is split after \x7f because E is a hex digit and would otherwise be read as part
    // of the escape.
    const std::string data =
        "\x7f"
        "ELF update payload\n" +
        std::string(1000, 'x');

    // clang-format off
    const std::vector<SignatureCase> cases = {
        {"prehashed", [](auto& s, auto& d) { return s.signature_file(d); }, "", ""},
        {"legacy", [](auto& s, auto& d) { return s.signature_file(d, "timestamp:1", "Ed"); }, "", ""},
        {"flipped byte", [](auto& s, auto& d) { return s.signature_file(d); }, "!", "the signature does not match the file"},
        {"legacy, flipped byte", [](auto& s, auto& d) { return s.signature_file(d, "c", "Ed"); }, "!",
         "the signature does not match the file"},
        {"other key", [&](auto&, auto& d) { return other.signature_file(d); }, "",
         "the signature was made with another key"},
        {"edited trusted comment",
         [](auto& s, auto& d) { return with_trusted_comment(s.signature_file(d), "timestamp:1765843200\tfile:other"); },
         "", "the trusted comment was altered"},
        {"truncated", [](auto& s, auto& d) { auto f = s.signature_file(d); return f.substr(0, f.size() / 2); }, "",
         "the signature is not a minisign signature"},
        {"unsigned", [](auto&, auto&) { return std::string(); }, "", "the signature is not a minisign signature"},
        {"another algorithm",
         [](auto& s, auto& d) {
             // Decodes the second line, changes its 2-byte algorithm tag to "Ex" and puts it back.
             // The key id and the signature stay as they were, so the tag is all there is to
             // object to.
             auto f = s.signature_file(d);
             const auto line_start = f.find('\n') + 1;
             auto line = encoding::base64_decode(f.substr(line_start, f.find('\n', line_start) - line_start)).value();
             line.replace(0, 2, "Ex");
             return f.substr(0, line_start) + encoding::base64(line) + f.substr(f.find('\n', line_start));
         },
         "", "unsupported signature algorithm"},
    };
    // clang-format on
    for (const auto& c : cases) {
        // The suffix is added to the verified data alone. With "!" the verifier sees one byte more
        // than was signed.
        const auto verified = verify_base64(signer.public_key_base64(),
                                            encoding::base64(c.signature_file(signer, data)), data + c.data_suffix);
        if (c.expected.empty()) {
            EXPECT_TRUE(verified.ok()) << c.name << ": " << verified.error();
        } else {
            // A fatal check, since the next line reads an error that exists only on failure.
            ASSERT_FALSE(verified.ok()) << c.name;
            EXPECT_EQ(verified.error(), c.expected) << c.name;
        }
    }
}

TEST(MinisignSignatures, AKeyIdIsNoProofOfTheKey) {
    MinisignSigner signer, impostor;
    // With equal ids the comparison of ids passes, and the signature check itself has to tell the
    // keys apart. The message is therefore about the file and not about another key.
    const std::string id = encoding::random_bytes(8);
    signer.use_key_id(id);
    impostor.use_key_id(id);
    const auto verified = verify_base64(signer.public_key_base64(), impostor.signature_base64("data"), "data");
    ASSERT_FALSE(verified.ok());
    EXPECT_EQ(verified.error(), "the signature does not match the file");
}

TEST(MinisignKeys, ReadTheKeyFileOrItsKeyLineAndRefuseTheRest) {
    const MinisignSigner signer;
    const std::string file = signer.public_key_file();
    // Takes the text between the first newline and the last. For "ab\ncd\n" the size is 6 and the
    // newline is at 2, so it starts at 3 and takes 6 - 2 - 2 = 2 characters, "cd".
    const std::string key_line = file.substr(file.find('\n') + 1, file.size() - file.find('\n') - 2);
    EXPECT_TRUE(minisign::read_public_key(encoding::base64(file)).ok());
    EXPECT_TRUE(minisign::read_public_key(key_line).ok());
    EXPECT_EQ(minisign::read_public_key("not base64!").error(), "the public key is not Base64");
    // "AAAA" is valid Base64 but decodes to 3 bytes, far short of the 42 of a key line, so the
    // refusal concerns the format and not the encoding.
    EXPECT_EQ(minisign::read_public_key(encoding::base64("untrusted comment: x\nAAAA\n")).error(),
              "the public key is not a minisign public key");
}

// Debian's minisign signs, this code verifies, and the other way round the
// tool accepts our key files.
class MinisignTool : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so it needs a string it can modify.
        std::string pattern = (fs::temp_directory_path() / "orvane-minisign-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        // -W creates the key without a password, so neither this call nor the later signing waits
        // for input.
        auto made = process::run(
            {"minisign", "-G", "-W", "-f", "-p", (dir / "key.pub").string(), "-s", (dir / "key.sec").string()});
        // ok() tells whether the program could be run and success() whether it did its work. A
        // fatal failure in SetUp makes GoogleTest skip the test body.
        ASSERT_TRUE(made.ok()) << "minisign is not installed (scripts/setup.sh installs it): " << made.error();
        ASSERT_TRUE(made->success()) << made->stderr_text;
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the tool reads it.
        std::ofstream(dir / "orvane", std::ios::binary) << payload;
    }
    void TearDown() override { fs::remove_all(dir); }

    // Signs the payload file with a fixed trusted comment; the tool puts the result beside it as
    // orvane.minisig. Extra options go at the end of the command line. A program that could not be
    // run and one that reported an error both come back as failures.
    Status sign(const std::vector<std::string>& extra) {
        std::vector<std::string> argv = {
            "minisign",        "-S", "-s", (dir / "key.sec").string(), "-m", (dir / "orvane").string(), "-t",
            "Hey Orvane 0.5.8"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto signed_ = process::run(argv);
        if (!signed_) return signed_.failure();
        if (!signed_->success()) return fail(signed_->stderr_text);
        return success();
    }

    fs::path dir;
    // 70004 bytes fill 546 blocks of 128 bytes, the BLAKE2b block size, and leave 116 over, so
    // hashing covers many full blocks and a partial one.
    const std::string payload = std::string(
                                    "\x7f"
                                    "ELF") +
                                std::string(70000, '\x01');
};

TEST_F(MinisignTool, ItsSignaturesVerifyAndAlteredFilesDoNot) {
    ASSERT_TRUE(sign({}).ok());
    const std::string key = encoding::base64(read_file(dir / "key.pub"));
    const std::string signature = encoding::base64(read_file(dir / "orvane.minisig"));
    EXPECT_TRUE(verify_base64(key, signature, payload).ok());
    auto parsed = minisign::read_signature(signature);
    ASSERT_TRUE(parsed.ok());
    // No option asked for hashing first; the installed tool is expected to do so by default.
    EXPECT_TRUE(parsed->prehashed);
    EXPECT_EQ(parsed->trusted_comment, "Hey Orvane 0.5.8");

    std::string flipped = payload;
    // Flips one bit in the middle of the payload, turning 0x01 into 0x21. The check after it cuts
    // off the last byte instead, so changed content and changed length are both covered.
    flipped[40000] ^= 0x20;
    EXPECT_EQ(verify_base64(key, signature, flipped).error(), "the signature does not match the file");
    EXPECT_EQ(verify_base64(key, signature, payload.substr(0, payload.size() - 1)).error(),
              "the signature does not match the file");
    // A new signer has its own random id, so the mismatch is found by id and reported as another
    // key, not as a changed file.
    EXPECT_EQ(verify_base64(MinisignSigner().public_key_base64(), signature, payload).error(),
              "the signature was made with another key");
    const std::string edited =
        encoding::base64(with_trusted_comment(read_file(dir / "orvane.minisig"), "Hey Orvane 9.9.9"));
    EXPECT_EQ(verify_base64(key, edited, payload).error(), "the trusted comment was altered");
}

TEST_F(MinisignTool, TheToolAcceptsWhatTheTestSignerMakes) {
    const MinisignSigner signer;
    // The signature gets the name the tool looks for beside the payload, so the command below need
    // not name it. Both streams close at the end of their statements, before the tool starts.
    std::ofstream(dir / "ours.pub") << signer.public_key_file();
    std::ofstream(dir / "orvane.minisig") << signer.signature_file(payload);
    auto checked = process::run({"minisign", "-V", "-p", (dir / "ours.pub").string(), "-m", (dir / "orvane").string()});
    ASSERT_TRUE(checked.ok());
    EXPECT_TRUE(checked->success()) << checked->stderr_text << checked->stdout_text;
}

}  // namespace
}  // namespace orvane::update::testing
