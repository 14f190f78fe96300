// The settings file as read back at start-up. Whatever the reader accepts is
// stored again without loss: both written forms read back as the same
// record, and the reader of parsed values agrees with the text reader.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_check.hpp"
#include "secrets/json_text.hpp"
#include "secrets/provider_settings.hpp"

using namespace orvane;

namespace {

void check_reads_back(const secrets::ProviderSettings& settings, const std::string& written, std::string_view form) {
    auto again = secrets::read_provider_settings_text(written);
    fuzz::check(again.ok(), form, again.ok() ? written : again.error() + "\n  " + written);
    fuzz::check(again.value() == settings, form, written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::bytes(data, size);
    auto settings = secrets::read_provider_settings_text(text);
    if (!settings.ok()) {
        fuzz::check(settings.error().find(" at line ") != std::string::npos, "a refusal says where it stands",
                    settings.error());
        return 0;
    }
    check_reads_back(*settings, secrets::write_provider_settings_compact(*settings), "the compact form reads back");
    check_reads_back(*settings, secrets::write_provider_settings_pretty(*settings), "the pretty form reads back");

    auto value = secrets::json_text::parse(text);
    fuzz::check(value.ok(), "text the settings reader takes is JSON", value.ok() ? "" : value.error());
    auto from_value = secrets::read_provider_settings(*value);
    fuzz::check(from_value.ok(), "the value reader takes what the text reader takes",
                from_value.ok() ? "" : from_value.error());
    fuzz::check(*from_value == *settings, "both readers read the same record");
    return 0;
}
