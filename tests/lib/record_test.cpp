/*
 * Checks how JSON is read into structs through tables of fields, and how a shape fault is put into
 * words. read_sample builds the table for one struct and mixes in the keys of a nested one;
 * read_shelf puts a list of those under a key, so that faults get a path. The tests feed JSON text
 * through these readers and compare values and exact error texts. ShapeFaultNote works by
 * lifetime: it takes the faults of reads made while it exists, and the innermost one gets them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/record.hpp"

namespace orvane::json {
namespace {

// Has no object of its own in the JSON: its keys stand beside those of Sample. secret is required,
// locale may be absent.
struct Part {
    std::string secret;
    std::optional<std::string> locale;
};

// The preset values matter: they are what stays in place when the table lets a key be absent.
struct Sample {
    int width = 0;
    std::optional<std::uint8_t> count;
    bool shown = true;
    std::vector<std::string> tags = {"kept"};
    Part part;
};

Result<std::vector<std::string>> read_tags(const Value& value) { return read_list<std::string>(value, read_text); }

Result<Sample> read_sample(const Value& value) {
    using S = Sample;
    // The order here is the order of the array form, so moving a line changes which element fills
    // which member. field_or_default keeps the default for a missing key and for null;
    // field_or_default_if_absent does so only for a missing key and hands null to its reader,
    // which refuses it.
    std::vector<Field<S>> fields = {
        field("width", &S::width, read_integer<std::uint16_t>),
        field("count", &S::count),
        field_or_default("shown", &S::shown),
        field_or_default_if_absent("tags", &S::tags, read_tags),
    };
    // Appended last, so secret and locale are the fifth and sixth elements of the array form.
    for (auto& shared : fields_of_part(&S::part, {field("secret", &Part::secret), field("locale", &Part::locale)}))
        fields.push_back(std::move(shared));
    return read_record<S>(value, "Sample", fields);
}

// Gives "read" on success, so a text that was wrongly accepted shows up as a plain mismatch.
std::string refusal(const char* text) {
    auto read = read_sample(Value::parse(text));
    return read.ok() ? "read" : read.error();
}

TEST(RecordFields, AbsentOrNullKeepsTheDefaultWhereTheTableSaysSo) {
    auto read = read_sample(Value::parse(R"({"width":5,"shown":null,"secret":"s"})"));
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->width, 5);
    EXPECT_FALSE(read->count.has_value());
    EXPECT_TRUE(read->shown);
    EXPECT_EQ(read->tags, std::vector<std::string>{"kept"});

    // A list that is present but empty replaces the default tags.
    read = read_sample(Value::parse(R"({"width":5,"shown":false,"tags":[],"secret":"s"})"));
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_FALSE(read->shown);
    EXPECT_TRUE(read->tags.empty());

    EXPECT_EQ(refusal(R"({"width":5,"tags":null,"secret":"s"})"), "invalid type: null, expected a sequence");
    EXPECT_EQ(refusal(R"({"width":5,"shown":"yes","secret":"s"})"), "invalid type: string \"yes\", expected a boolean");
}

TEST(RecordFields, IntegersKeepTheRangeOfTheirReader) {
    // The member is an int and could hold 70000, so this limit comes from the u16 reader in the
    // table. For count it follows the member's own type.
    EXPECT_EQ(refusal(R"({"width":70000,"secret":"s"})"), "invalid value: integer `70000`, expected u16");
    EXPECT_EQ(refusal(R"({"width":1,"count":300,"secret":"s"})"), "invalid value: integer `300`, expected u8");
    auto read = read_sample(Value::parse(R"({"width":65535,"count":255,"secret":"s"})"));
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->width, 65535);
    EXPECT_EQ(read->count, std::uint8_t{255});
}

TEST(RecordFields, APartsKeysFollowTheOwnKeysAndFillThePart) {
    EXPECT_EQ(refusal(R"({"width":1})"), "missing field `secret`");
    // Only the optional locale is lacking, yet the array form is refused: it is not padded with
    // absent values.
    EXPECT_EQ(refusal("[1,null,true,[],\"s\"]"), "invalid length 5, expected struct Sample with 6 elements");
    auto read = read_sample(Value::parse(R"([1,null,true,["a"],"s","de"])"));
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->part.secret, "s");
    EXPECT_EQ(read->part.locale, "de");
    EXPECT_EQ(read->tags, std::vector<std::string>{"a"});
}

struct Shelf {
    std::vector<Sample> samples;
};

Result<Shelf> read_shelf(const Value& value) {
    return read_record<Shelf>(
        value, "Shelf",
        {field("samples", &Shelf::samples, [](const Value& v) { return read_list<Sample>(v, read_sample); })});
}

// Outside JSON of the wrong shape in words, with the path to the fault; the
// reader's own message (the page's argument errors) is the same with or
// without a note.
TEST(ShapeFaultNote, SaysTheFaultAndWhereItIs) {
    // message is the reader's own error; words is what the note makes of the same fault.
    struct Case {
        const char* text;
        std::string message;
        std::string words;
    };
    // Paths join keys with dots and list positions with brackets counted from zero, so the second
    // sample's width is `samples[1].width`. A number out of range is named by its value, one of
    // the wrong type just as a number. A fault at the root has no path and is told of "the
    // answer".
    const Case cases[] = {
        {R"({"samples":[{"width":1}]})", "missing field `secret`", "the field `samples[0].secret` is missing"},
        {R"({})", "missing field `samples`", "the field `samples` is missing"},
        {R"({"samples":42})", "invalid type: integer `42`, expected a sequence",
         "`samples` is a number where a list was expected"},
        {R"({"samples":[{"width":1,"secret":"s"},{"width":"w","secret":"s"}]})",
         "invalid type: string \"w\", expected u16",
         "`samples[1].width` is a text where a whole number from 0 to 65535 was expected"},
        {R"({"samples":[{"width":1,"count":300,"secret":"s"}]})", "invalid value: integer `300`, expected u8",
         "`samples[0].count` is 300 where a whole number from 0 to 255 was expected"},
        {R"({"samples":[{"width":1,"secret":"s","tags":["a",true]}]})",
         "invalid type: boolean `true`, expected a string", "`samples[0].tags[1]` is `true` where a text was expected"},
        {R"({"samples":[{"width":1,"secret":"s","shown":1.5}]})",
         "invalid type: floating point `1.5`, expected a boolean",
         "`samples[0].shown` is a number where true or false was expected"},
        {R"({"samples":[[1]]})", "invalid length 1, expected struct Sample with 6 elements",
         "`samples[0]` is a list where an object was expected"},
        {R"("shelf")", "invalid type: string \"shelf\", expected struct Shelf",
         "the answer is a text where an object was expected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Value value = Value::parse(c.text);
        const auto unnoted = read_shelf(value);
        ASSERT_FALSE(unnoted.ok());
        EXPECT_EQ(unnoted.error(), c.message);
        // read_shelf is not handed the note; being alive during the read is enough for it to take
        // the fault.
        ShapeFaultNote note;
        const auto noted = read_shelf(value);
        ASSERT_FALSE(noted.ok());
        EXPECT_EQ(noted.error(), c.message);
        EXPECT_EQ(note.words_for(noted.error()), c.words);
    }
}

TEST(ShapeFaultNote, AFailureItDidNotNoteKeepsItsOwnWords) {
    ShapeFaultNote note;
    EXPECT_EQ(note.words_for("no voices today"), "no voices today");
    ASSERT_FALSE(read_shelf(Value::parse("{}")).ok());
    // The note now holds the fault about the missing samples, but uses it only for the error text
    // that belongs to it.
    EXPECT_EQ(note.words_for("something else failed"), "something else failed");
    {
        // An inner note takes the faults read while it lives; the outer one
        // keeps what it had.
        ShapeFaultNote inner;
        const auto read = read_shelf(Value::parse(R"({"samples":7})"));
        EXPECT_EQ(inner.words_for(read.error()), "`samples` is a number where a list was expected");
    }
    // Still the first fault, not the 7 that was read while the inner note lived.
    EXPECT_EQ(note.words_for("missing field `samples`"), "the field `samples` is missing");
}

}  // namespace
}  // namespace orvane::json
