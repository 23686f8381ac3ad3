// Transfer buffer, CRC-32, TEA and the check facility.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "LinkPeer.h"
#include "crc32.h"
#include "debug.h"
#include "tea.h"
#include "trxbuf.h"

namespace {

typedef std::vector<uint8_t> Bytes;

struct TrxbufDeleter {
    void operator()(trxbuf* t) const { trxbuf_free(t); }
};
typedef std::unique_ptr<trxbuf, TrxbufDeleter> Buf;

// Unlike the escape tests' helper, this one checks that every byte of the contents was stored.
Buf make(int capacity, const Bytes& contents = {}) {
    Buf b(trxbuf_alloc(capacity));
    if (!contents.empty()) {   // an empty vector has no data pointer
        EXPECT_EQ(trxbuf_put(b.get(), contents.data(), int(contents.size())), int(contents.size()));
    }
    return b;
}

// Copies the contents through peek, so the buffer is left as it was, unlike a get.
Bytes contents(const trxbuf* b) {
    Bytes out(trxbuf_size(b));
    if (!out.empty())
        trxbuf_peek(b, 0, out.data(), int(out.size()));
    return out;
}

// Gives the bytes of a C string without its terminating zero; "" gives an empty vector.
Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }

TEST(Trxbuf, HoldsExactlyItsCapacity) {
    Buf b = make(10);
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(trxbuf_putchar(b.get(), i), i);
    // The eleventh byte is refused with ERR_BUFFER_OVERRUN.
    EXPECT_EQ(trxbuf_putchar(b.get(), 0xAA), ERR_BUFFER_OVERRUN);
    EXPECT_EQ(contents(b.get()), (Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(trxbuf_avail(b.get()), 0);
    const uint8_t more[3] = {1, 2, 3};
    // A bulk put into a full buffer stores no bytes and returns 0 instead of an error code.
    EXPECT_EQ(trxbuf_put(b.get(), more, 3), 0);
}

TEST(Trxbuf, GetcharOnEmptyIsEof) {
    Buf b = make(4);
    // An empty buffer reads as ERR_EOF, which is negative, while 0xFF comes back as 255, so a byte
    // value is never mistaken for the end.
    EXPECT_EQ(trxbuf_getchar(b.get()), ERR_EOF);
    trxbuf_putchar(b.get(), 0xFF);
    EXPECT_EQ(trxbuf_getchar(b.get()), 0xFF);
    EXPECT_EQ(trxbuf_getchar(b.get()), ERR_EOF);
}

TEST(Trxbuf, KeepsArrivalOrderAcrossTheWrap) {
    Buf b = make(10);
    const Bytes first = {1, 2, 3, 4, 5, 6, 7, 8};
    const Bytes second = {9, 10, 11, 12, 13, 14, 15};
    // Eight bytes in and six out, then seven more: the write position passes the end of the
    // ten-byte storage and wraps to its start.
    trxbuf_put(b.get(), first.data(), 8);
    uint8_t sink[6];
    ASSERT_EQ(trxbuf_get(b.get(), sink, 6), 6);
    ASSERT_EQ(trxbuf_put(b.get(), second.data(), 7), 7);
    EXPECT_EQ(trxbuf_size(b.get()), 9);
    uint8_t out[20];
    // Asking for 20 bytes returns only the 9 that are stored, in arrival order.
    ASSERT_EQ(trxbuf_get(b.get(), out, 20), 9);
    EXPECT_EQ(Bytes(out, out + 9), (Bytes{7, 8, 9, 10, 11, 12, 13, 14, 15}));
}

TEST(Trxbuf, UngetPutsBytesInFrontInOrder) {
    Buf b = make(6, {0x03, 0x04});
    const uint8_t front[2] = {0x01, 0x02};
    // unget puts the whole block in front in its own order, giving 1 2 3 4, not 2 1 3 4.
    EXPECT_EQ(trxbuf_unget(b.get(), front, 2), 2);
    EXPECT_EQ(contents(b.get()), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(trxbuf_ungetchar(b.get(), 0x00), 0);
    EXPECT_EQ(contents(b.get()), (Bytes{0, 1, 2, 3, 4}));
}

TEST(Trxbuf, EatTail) {
    struct Case { const char* name; Bytes stored; int eat; int dropped; Bytes left; };
    // eat_tail drops bytes from the newest end and returns how many it dropped, at most what is
    // stored; an empty buffer drops none.
    const Case cases[] = {
        {"five, eat three", {1, 2, 3, 4, 5}, 3, 3, {1, 2}},
        {"two, eat three", {1, 2}, 3, 2, {}},
        {"empty", {}, 3, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Buf b = make(8, c.stored);
        EXPECT_EQ(trxbuf_eat_tail(b.get(), c.eat), c.dropped);
        EXPECT_EQ(contents(b.get()), c.left);
    }
}

TEST(Trxbuf, EatHeadPeekAndPokeStayInsideTheContents) {
    Buf b = make(8, {1, 2, 3, 4, 5});
    // After eating two bytes the contents are 3 4 5.
    EXPECT_EQ(trxbuf_eat_head(b.get(), 2), 2);
    uint8_t out[8];
    // Asking for eight bytes at offset 1 returns only the two bytes there.
    EXPECT_EQ(trxbuf_peek(b.get(), 1, out, 8), 2);
    EXPECT_EQ(Bytes(out, out + 2), (Bytes{4, 5}));
    const uint8_t over[4] = {9, 9, 9, 9};
    // The poke at offset 2 writes one byte, because only one lies inside the contents.
    EXPECT_EQ(trxbuf_poke(b.get(), 2, over, 4), 1);   // never extends
    EXPECT_EQ(contents(b.get()), (Bytes{3, 4, 9}));
    // Eating more than is stored removes all three remaining bytes and returns 3.
    EXPECT_EQ(trxbuf_eat_head(b.get(), 10), 3);
}

TEST(Trxbuf, NonPositiveCapacityGivesNull) {
    testing::internal::CaptureStderr();
    // Zero and negative capacities return null with a verify message rather than aborting.
    EXPECT_EQ(trxbuf_alloc(0), nullptr);
    EXPECT_EQ(trxbuf_alloc(-3), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("verify failed 'size > 0'"), std::string::npos);
}

TEST(Trxbuf, ListKeepsOrderAndFreesAll) {
    trxbuf* list = nullptr;
    // Detaching from an empty list yields null.
    EXPECT_EQ(trxbuf_list_detach_head(&list), nullptr);
    trxbuf* a = trxbuf_alloc(1);
    trxbuf* b = trxbuf_alloc(1);
    trxbuf* c = trxbuf_alloc(1);
    trxbuf_list_attach_tail(&list, a);
    trxbuf_list_attach_tail(&list, b);
    trxbuf_list_attach_tail(&list, c);
    trxbuf* first = trxbuf_list_detach_head(&list);
    EXPECT_EQ(first, a);
    // The detached head has its link cleared, and the list now starts at b.
    EXPECT_EQ(first->next, nullptr);
    EXPECT_EQ(list, b);
    trxbuf_free(first);
    // list_free releases b and c and sets the list pointer to null.
    trxbuf_list_free(&list);   // the sanitizer build reports anything left
    EXPECT_EQ(list, nullptr);
}

// Check values: the Part's, and the common CRC-32 (zlib, Ethernet) check
// value 0xCBF43926 for "123456789", which this CRC gives when started from
// 0xFFFFFFFF and inverted at the end.
TEST(Crc32, CheckValues) {
    // Two spot checks pin the table's exact contents.
    EXPECT_EQ(crc32_tab[1], 0x77073096u);
    EXPECT_EQ(crc32_tab[255], 0x2D02EF8Du);
    struct Case { const char* input; uint32_t crc; };
    const Case cases[] = {{"123456789", 0x2DFD2D88u}, {"abc", 0xCA6598D0u}, {"", 0u}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const Bytes in = text(c.input);
        Buf b = make(16, in);
        // The buffer CRC is computed over the stored bytes without consuming them, and an empty
        // buffer gives 0.
        EXPECT_EQ(trxbuf_peek_crc32(b.get()), c.crc);
        EXPECT_EQ(contents(b.get()), in);   // peek leaves it unchanged
    }
    const Bytes digits = text("123456789");
    // The start value is an argument, so the same routine also yields the common convention.
    EXPECT_EQ(cyg_crc32_accumulate(0xFFFFFFFFu, digits.data(), 9) ^ 0xFFFFFFFFu, 0xCBF43926u);
}

TEST(Crc32, TableMatchesTheBitwiseDefinition) {
    for (int i = 0; i < 256; i++) {
        SCOPED_TRACE(i);
        const uint8_t byte = uint8_t(i);
        // Each one-byte CRC from a zero start picks out one table entry and is compared with the
        // peer's crc32 of the same byte.
        EXPECT_EQ(cyg_crc32_accumulate(0, &byte, 1), linkpeer::crc32(Bytes{byte}));
    }
}

TEST(Crc32, WrappedStorageGivesTheSameCrc) {
    Buf b = make(12);
    const Bytes filler(9, 0xEE);
    trxbuf_put(b.get(), filler.data(), 9);
    // Nine bytes in and out move both positions to 9 in a twelve-byte storage, so "123456789"
    // wraps after three bytes and must still give the CRC from CheckValues.
    trxbuf_eat_head(b.get(), 9);   // head and tail near the end of storage
    const Bytes digits = text("123456789");
    trxbuf_put(b.get(), digits.data(), 9);
    EXPECT_EQ(trxbuf_peek_crc32(b.get()), 0x2DFD2D88u);
}

// Published TEA vectors (Simon Shepherd's table, as used by Bouncy Castle's
// TEA test): words big-endian in the table, given here as words.
struct TeaVector { uint32_t key[4]; uint32_t plain[2]; uint32_t cipher[2]; };
// Keys, plaintexts and ciphertexts are given as 32-bit words; in each pair the first word is y and
// the second z.
const TeaVector TEA_VECTORS[] = {
    {{0, 0, 0, 0}, {0, 0}, {0x41EA3A0A, 0x94BAA940}},
    {{0, 0, 0, 0}, {0x01020304, 0x05060708}, {0x6A2F9CF3, 0xFCCF3C55}},
    {{0x01234567, 0x12345678, 0x23456789, 0x3456789A}, {0, 0}, {0x34E943B0, 0x900F5DCB}},
    {{0x01234567, 0x12345678, 0x23456789, 0x3456789A}, {0x01020304, 0x05060708}, {0x773DC179, 0x878A81C0}},
};

TEST(Tea, PublishedVectors) {
    for (size_t i = 0; i < sizeof TEA_VECTORS / sizeof TEA_VECTORS[0]; i++) {
        SCOPED_TRACE(i);
        const TeaVector& v = TEA_VECTORS[i];
        uint32_t y = v.plain[0], z = v.plain[1];
        // Each vector is enciphered in place to the listed words and then deciphered back, so both
        // directions are checked.
        tea_encrypt(&y, &z, v.key);
        EXPECT_EQ(y, v.cipher[0]);
        EXPECT_EQ(z, v.cipher[1]);
        tea_decrypt(&y, &z, v.key);
        EXPECT_EQ(y, v.plain[0]);
        EXPECT_EQ(z, v.plain[1]);
    }
}

// A buffer's blocks are words read little-endian: bytes 0..3 give y.
TEST(Tea, BufferBlocksAreLittleEndianWords) {
    const TeaVector& v = TEA_VECTORS[3];
    // The plaintext words of vector 3 (0x01020304, 0x05060708), laid out little-endian, give these
    // eight bytes. The expected output is the cipher words laid out the same way, and each call
    // returns the 8 bytes it processed.
    Buf b = make(8, {0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05});
    EXPECT_EQ(trxbuf_encrypt(b.get(), v.key), 8);
    EXPECT_EQ(contents(b.get()), (Bytes{0x79, 0xC1, 0x3D, 0x77, 0xC0, 0x81, 0x8A, 0x87}));
    EXPECT_EQ(trxbuf_decrypt(b.get(), v.key), 8);
    EXPECT_EQ(contents(b.get()), (Bytes{0x04, 0x03, 0x02, 0x01, 0x08, 0x07, 0x06, 0x05}));
}

TEST(Tea, WrappedStorageEnciphersLikeStraightStorage) {
    Bytes plain(24);
    for (size_t i = 0; i < plain.size(); i++)
        plain[i] = uint8_t(i * 37 + 1);
    Buf straight = make(32, plain);
    Buf wrapped = make(32);
    const Bytes filler(27, 0);
    // Writing and eating 27 bytes of a 32-byte storage leaves the write position at 27. The 24
    // bytes then wrap after 5, so the first block is split across the end of the storage.
    trxbuf_put(wrapped.get(), filler.data(), 27);
    trxbuf_eat_head(wrapped.get(), 27);
    trxbuf_put(wrapped.get(), plain.data(), 24);
    ASSERT_LT(wrapped->tail, wrapped->head);   // really wraps
    trxbuf_encrypt(straight.get(), linkpeer::KEY);
    trxbuf_encrypt(wrapped.get(), linkpeer::KEY);
    EXPECT_EQ(contents(wrapped.get()), contents(straight.get()));
    // Without this check, an encrypt that did nothing would also leave the two buffers equal.
    EXPECT_NE(contents(straight.get()), plain);
    trxbuf_decrypt(wrapped.get(), linkpeer::KEY);
    EXPECT_EQ(contents(wrapped.get()), plain);
}

TEST(TeaDeath, RefusesAPartialBlock) {
    // Twelve bytes are one and a half blocks, and a partial block is a fatal assertion, not a
    // short count.
    Buf b = make(16, Bytes(12, 1));
    EXPECT_DEATH(trxbuf_encrypt(b.get(), linkpeer::KEY),
                 "assertion failed '\\(trxbuf_size\\(trb\\) % TEA_BLOCK_SIZE\\) == 0'");
}

TEST(TrxbufDeath, FatalChecksNameTheirCondition) {
    struct Case { const char* name; void (*run)(); const char* message; };
    // Empty peek, unget of two bytes with one free, a byte value of 256, a tail past a two-byte
    // storage, and null data. Each fails its own assertion, and the parentheses are escaped
    // because the message is a regular expression.
    const Case cases[] = {
        {"peek of an empty buffer", [] { Buf b = make(4); uint8_t o; trxbuf_peek(b.get(), 0, &o, 1); },
         "assertion failed 'offset >= 0 && offset < trxbuf_size\\(trb\\)'"},
        {"unget beyond room", [] { Buf b = make(2, {1}); const uint8_t two[2] = {2, 3}; trxbuf_unget(b.get(), two, 2); },
         "assertion failed 'i == -1'"},
        {"putchar out of range", [] { Buf b = make(2); trxbuf_putchar(b.get(), 256); },
         "assertion failed 'ch >= 0 && ch <= 255'"},
        {"tail past storage", [] { Buf b = make(2); trxbuf_set_tail(b.get(), 3); },
         "assertion failed 'tail < trb->size'"},
        {"null data", [] { Buf b = make(2); trxbuf_put(b.get(), nullptr, 1); },
         "assertion failed 'data != NULL'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs in a child process that must die with output matching its message.
        EXPECT_DEATH(c.run(), c.message);
    }
}

TEST(Debug, NullRecordIsReportedAndRefused) {
    testing::internal::CaptureStderr();
    trxbuf* trb = nullptr;
    // A null buffer returns ERR_INVALID_ARG and reports the source file and the null expression.
    EXPECT_EQ(trxbuf_getchar(trb), ERR_INVALID_ARG);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("trxbuf.cpp:"), std::string::npos) << err;
    EXPECT_NE(err.find("] verify failed '(trb) != NULL'\n"), std::string::npos) << err;
}

TEST(Debug, BrokenStructureIsReportedWithWhereItWasChecked) {
    Buf b = make(4);
    // A head of 99 lies outside the four-byte storage, so reset's entry check fails.
    b->head = 99;   // corrupt on purpose
    testing::internal::CaptureStderr();
    trxbuf_reset(b.get());   // the exit check sees it repaired
    const std::string err = testing::internal::GetCapturedStderr();
    // The report names the broken condition, and the trace dump that follows lists the callers as
    // "file ..., line ..." entries.
    EXPECT_NE(err.find("verify failed 'p->head < p->size'"), std::string::npos) << err;
    EXPECT_NE(err.find("file "), std::string::npos) << err;   // trace dump names the caller
    EXPECT_NE(err.find("trxbuf.cpp, line "), std::string::npos) << err;
}

TEST(Debug, TraceStackIsBounded) {
    // The trace stack must start empty, which the other Debug tests ensure by popping everything
    // they push.
    ASSERT_EQ(dbg_trace_sp, 0);
    for (int i = 0; i < DBG_TRACE_STACK_SIZE + 3; i++)
        dbg_trace_push("f", i);
    // The pushes beyond the capacity are dropped, so the depth stays at DBG_TRACE_STACK_SIZE and
    // the top entry is the last one that fit.
    EXPECT_EQ(dbg_trace_sp, DBG_TRACE_STACK_SIZE);
    const char* file = nullptr;
    int line = -1;
    dbg_trace_pop(&file, &line);
    EXPECT_EQ(line, DBG_TRACE_STACK_SIZE - 1);   // the pushes beyond 10 were ignored
    while (dbg_trace_sp > 0)
        dbg_trace_pop(nullptr, nullptr);
    file = "untouched";
    line = 42;
    // Popping an empty stack leaves both out-arguments unchanged.
    dbg_trace_pop(&file, &line);
    EXPECT_STREQ(file, "untouched");
    EXPECT_EQ(line, 42);
}

TEST(Debug, DumpPrintsOldestFirst) {
    dbg_trace_push("a.cpp", 1);
    dbg_trace_push("b.cpp", 2);
    testing::internal::CaptureStderr();
    // The dump prints from the bottom of the stack up without removing anything, so the two pops
    // afterwards leave the stack empty for the other tests.
    dbg_trace_dump();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "file a.cpp, line 1\nfile b.cpp, line 2\n");
    dbg_trace_pop(nullptr, nullptr);
    dbg_trace_pop(nullptr, nullptr);
}

}  // namespace
