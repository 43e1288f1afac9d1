// SPDX-License-Identifier: GPL-3.0-or-later
#include "transport/protocol.h"

#include <gtest/gtest.h>
#include <stdexcept>

using namespace parlo::protocol;

// Pins the byte format of a message: two frames, sender then text, each a four-character length
// followed by that many bytes, and a fixed 16-byte acknowledgement. The first tests check built
// bytes against literals, the next ones feed single length fields to the parser, and the last ones
// run readMessage over a scripted source. That source logs the size of each read it serves, so the
// tests see what was parsed and also how far into the stream the reader went.
TEST(Frame, LengthIsFourDigitsOfBytes) {
    EXPECT_EQ(frame(""), "0000");
    EXPECT_EQ(frame("Hi"), "0002Hi");
    EXPECT_EQ(frame("[10.0.0.7{PC7}] Bob"), "0019[10.0.0.7{PC7}] Bob");
    // Cyrillic travels as Windows-1251 bytes: the length counts bytes.
    EXPECT_EQ(frame("\xCF\xF0\xE8\xE2\xE5\xF2"), "0006\xCF\xF0\xE8\xE2\xE5\xF2");
    const QByteArray longest(kMaxPayload, 'x');
    EXPECT_EQ(frame(longest), "9999" + longest);
}

TEST(Acknowledgement, IsOkAndFourteenSpaces) {
    const QByteArray ack(kAcknowledgement, kAcknowledgementSize);
    EXPECT_EQ(ack.toHex(), "4f4b2020202020202020202020202020");
}

struct LengthCase {
    const char* field;
    std::optional<int32_t> value;
};

// In these cases a field is either a decimal, with leading spaces or one sign allowed, or an
// unsigned hex number after $, x or 0x, and it must run to the last character. So "$00A" is 10,
// while "12  " and "-$01" give no value.
TEST(LengthField, ConvertsLikeTheReaderMust) {
    const LengthCase cases[] = {
        {"0000", 0},
        {"0012", 12},
        {"9999", 9999},
        {"-001", -1},
        {"  12", 12},
        {"   7", 7},
        {"+012", 12},
        {"$00A", 10},
        {"$FFF", 4095},
        {"x00a", 10},
        {"X01F", 31},
        {"0x1A", 26},
        {"0X0f", 15},
        {"0017", 17}, // never octal
        {"12ab", std::nullopt},
        {"12  ", std::nullopt},
        {"    ", std::nullopt},
        {"1 2 ", std::nullopt},
        {"-$01", std::nullopt},
        {"+0x1", std::nullopt},
        {"--01", std::nullopt},
        {"0x  ", std::nullopt},
        {"$   ", std::nullopt},
        {"   -", std::nullopt},
        {"\t012", std::nullopt},
        {"1.00", std::nullopt},
        {"0xG1", std::nullopt},
        {"$-01", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseLengthField(QByteArrayView(c.field, 4)), c.value) << '"' << c.field << '"';
}

// Both ends of int32_t still parse; one step past the upper end gives no value instead of a
// wrapped one.
TEST(LengthField, LongerInputDoesNotOverflow) {
    EXPECT_EQ(parseLengthField("2147483647"), 2147483647);
    EXPECT_EQ(parseLengthField("-2147483648"), INT32_MIN);
    EXPECT_EQ(parseLengthField("2147483648"), std::nullopt);
    EXPECT_EQ(parseLengthField("99999999999999999999"), std::nullopt);
    EXPECT_EQ(parseLengthField(""), std::nullopt);
}

namespace {

// Serves reads from a fixed byte string; reading past its end throws, as a
// closed connection does.
class ScriptedInput {
public:
    explicit ScriptedInput(QByteArray bytes) : bytes_(std::move(bytes)) {}
    QByteArray operator()(quint16 n) {
        // Checked before the request is logged, so requests_ lists the reads that succeeded and a
        // failed one moves nothing.
        if (position_ + n > bytes_.size())
            throw std::runtime_error("closed");
        requests_.push_back(n);
        const QByteArray piece = bytes_.mid(position_, n);
        position_ += n;
        return piece;
    }
    const std::vector<quint16>& requests() const { return requests_; }

private:
    QByteArray bytes_;
    qsizetype position_ = 0;
    std::vector<quint16> requests_;
};

} // namespace

TEST(ReadMessage, ReadsBothFramesAndNothingAfter) {
    ScriptedInput input("0019[10.0.0.7{PC7}] Bob0002Hi"
                        "trailing bytes");
    // std::ref keeps this one object in use; reads made through a copy would be logged in the
    // copy.
    const auto message = readMessage(std::ref(input));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->sender, "[10.0.0.7{PC7}] Bob");
    EXPECT_EQ(message->text, "Hi");
    EXPECT_EQ(input.requests(), (std::vector<quint16>{4, 19, 4, 2}));
}

TEST(ReadMessage, NonPositiveLengthsReadNoPayload) {
    ScriptedInput input("-0010000");
    const auto message = readMessage(std::ref(input));
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->sender.isEmpty());
    EXPECT_TRUE(message->text.isEmpty());
    // "-001" gives -1 and "0000" gives 0, so just the two length fields are read.
    EXPECT_EQ(input.requests(), (std::vector<quint16>{4, 4}));
}

TEST(ReadMessage, InvalidFieldStopsBeforeReadingMore) {
    ScriptedInput senderInvalid("12abxxxxxxxxxxxx");
    EXPECT_FALSE(readMessage(std::ref(senderInvalid)));
    EXPECT_EQ(senderInvalid.requests(), (std::vector<quint16>{4}));

    // An earlier frame of the same connection is discarded as well.
    ScriptedInput textInvalid("0002Hi12  ");
    EXPECT_FALSE(readMessage(std::ref(textInvalid)));
    EXPECT_EQ(textInvalid.requests(), (std::vector<quint16>{4, 2, 4}));
}

TEST(ReadMessage, HexLengthReadsThatManyBytes) {
    // $00A is 10 and x002 is 2, so the payload reads take the ten digits and then "ok".
    ScriptedInput input("$00A0123456789x002ok");
    const auto message = readMessage(std::ref(input));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->sender, "0123456789");
    EXPECT_EQ(message->text, "ok");
}
