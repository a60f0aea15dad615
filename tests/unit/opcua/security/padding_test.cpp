#include "protocols/opcua/client/security/padding.h"

#include <vector>

#include <gtest/gtest.h>

namespace tarnel::opcua::security {
namespace {

struct PaddingCase {
    std::size_t bytesToWrite;  // sequence header + body
    std::size_t block;           // plaintext block size
    std::size_t signature;
    std::size_t keyBits;        // of the encrypting key
    std::size_t padding;         // expected padding bytes
    bool extra;                  // expected ExtraPaddingSize byte
};

// PaddingSize = block - ((bytes + signature + 1 [+1 with ExtraPaddingSize]) % block),
// worked out by hand; the last column of each comment checks that
// bytes + 1 + padding [+1] + signature fills whole blocks.
const PaddingCase kCases[] = {
    // Symmetric: AES block 16, HMAC-SHA256 signature 32, AES-256 key.
    {8, 16, 32, 256, 7, false},     // 8+32+1 = 41, 41%16 = 9, 16-9 = 7; 8+1+7+32 = 48 = 3*16
    {14, 16, 32, 256, 1, false},    // 47%16 = 15 -> 1; 14+1+1+32 = 48
    {15, 16, 32, 256, 16, false},   // 48%16 = 0 -> a whole block, 16; 15+1+16+32 = 64
    {16, 16, 32, 256, 15, false},   // 49%16 = 1 -> 15; 16+1+15+32 = 64
    {100, 16, 32, 256, 11, false},  // 133%16 = 5 -> 11; 100+1+11+32 = 144 = 9*16
    {8120 + 8, 16, 32, 256, 15, false},  // 8161%16 = 1 -> 15; 8128+1+15+32 = 8176 = 511*16
    {10, 16, 32, 128, 5, false},    // AES-128: 43%16 = 11 -> 5; 10+1+5+32 = 48
    // Asymmetric, 2048-bit keys both sides: signature 256, OAEP SHA-1 block 214.
    {100, 214, 256, 2048, 71, false},    // 357%214 = 143 -> 71; 100+1+71+256 = 428 = 2*214
    {171, 214, 256, 2048, 214, false},   // 428%214 = 0 -> 214; 171+1+214+256 = 642 = 3*214
    {1000, 214, 256, 2048, 27, false},   // 1257%214 = 187 -> 27; 1000+1+27+256 = 1284 = 6*214
    // OAEP SHA-256 with a 2048-bit key: block 190.
    {100, 190, 256, 2048, 23, false},    // 357%190 = 167 -> 23; 100+1+23+256 = 380 = 2*190
    // Receiver key 4096 bits (OAEP SHA-1 block 470), sender 2048 (signature 256): two size bytes.
    {100, 470, 256, 4096, 112, true},    // 100+256+2 = 358 -> 112; 100+1+112+1+256 = 470
    {212, 470, 256, 4096, 470, true},    // 470%470 = 0 -> 470 = 0x01D6; 212+1+470+1+256 = 940 = 2*470
    // 4096-bit keys both sides, OAEP SHA-256 block 446, signature 512.
    {2000, 446, 512, 4096, 162, true},   // 2514%446 = 284 -> 162; 2000+1+162+1+512 = 2676 = 6*446
    // 3072-bit receiver: over 2048, so the extra byte; block 384-42 = 342.
    {50, 342, 256, 3072, 34, true},      // 50+256+2 = 308 -> 34; 50+1+34+1+256 = 342
    // Block 16 with a 4096-bit key (the rule follows the key, not the block).
    {10, 16, 256, 4096, 4, true},        // 268%16 = 12 -> 4; 10+1+4+1+256 = 272 = 17*16
};

TEST(ChunkPadding, TableOfHandWorkedCases) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(::testing::Message() << "bytes " << c.bytesToWrite << " block " << c.block << " signature "
                                          << c.signature << " key " << c.keyBits);
        const ChunkPadding p = chunkPadding(c.bytesToWrite, c.block, c.signature, c.keyBits);
        EXPECT_EQ(p.paddingSize, c.padding);
        EXPECT_EQ(p.extraPadding, c.extra);
        EXPECT_EQ((c.bytesToWrite + p.footerBytes() + c.signature) % c.block, 0u);
    }
}

TEST(ChunkPadding, EveryLengthEndsOnABlockBoundary) {
    struct Layout {
        std::size_t block, keyBits;
    };
    // AES blocks, then OAEP blocks with the key sizes they come from.
    for (const Layout layout : {Layout{16, 128}, Layout{16, 256}, Layout{190, 2048}, Layout{214, 2048},
                                Layout{342, 3072}, Layout{446, 4096}, Layout{470, 4096}}) {
        const std::size_t block = layout.block;
        const std::size_t keyBits = layout.keyBits;
        for (const std::size_t signature : {32u, 256u, 384u, 512u}) {
            {
                for (std::size_t bytes = 8; bytes < 8 + 2 * block; ++bytes) {
                    const ChunkPadding p = chunkPadding(bytes, block, signature, keyBits);
                    ASSERT_EQ((bytes + p.footerBytes() + signature) % block, 0u)
                        << bytes << " " << block << " " << signature << " " << keyBits;
                    ASSERT_GE(p.paddingSize, 1u);
                    ASSERT_LE(p.paddingSize, block);
                    // One size byte is enough only up to 2048-bit keys,
                    // whose OAEP blocks stay under 256 bytes.
                    if (!p.extraPadding) {
                        ASSERT_LE(p.paddingSize, 255u);
                    }
                }
            }
        }
    }
}

TEST(ChunkPadding, PolicyShortcutsUseThePolicyAndKeySizes) {
    const SecurityPolicy& basic = *findPolicyByShortName("Basic256Sha256");
    const SecurityPolicy& pss = *findPolicyByShortName("Aes256_Sha256_RsaPss");
    const SecurityPolicy& aes128 = *findPolicyByShortName("Aes128_Sha256_RsaOaep");

    // Symmetric: block 16, signature 32, AES key never over 2048 bits.
    for (const SecurityPolicy* p : {&basic, &pss, &aes128}) {
        const ChunkPadding s = symmetricPadding(*p, 100);
        EXPECT_EQ(s.paddingSize, 11u);  // as in the table
        EXPECT_FALSE(s.extraPadding);
    }
    // Asymmetric: block from the receiver's key and the OAEP digest.
    EXPECT_EQ(asymmetricPadding(basic, 100, 256, 256).paddingSize, 71u);
    EXPECT_EQ(asymmetricPadding(aes128, 100, 256, 256).paddingSize, 71u);
    EXPECT_EQ(asymmetricPadding(pss, 100, 256, 256).paddingSize, 23u);
    const ChunkPadding big = asymmetricPadding(basic, 212, 256, 512);
    EXPECT_EQ(big.paddingSize, 470u);
    EXPECT_TRUE(big.extraPadding);
    EXPECT_EQ(asymmetricPadding(pss, 2000, 512, 512).paddingSize, 162u);
}

TEST(ChunkPadding, PolicyNonePadsNothing) {
    const ChunkPadding p = symmetricPadding(*findPolicyByShortName("None"), 100);
    EXPECT_EQ(p.paddingSize, 0u);
    EXPECT_FALSE(p.extraPadding);
}

TEST(ChunkPadding, AppendedBytes) {
    std::vector<std::uint8_t> out{0xAA};
    appendPadding(chunkPadding(8, 16, 32, 256), out);  // 7 padding bytes
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0xAA, 7, 7, 7, 7, 7, 7, 7, 7}));

    // 470 = 0x01D6: PaddingSize 0xD6, 470 bytes of 0xD6, ExtraPaddingSize 0x01.
    out.clear();
    const ChunkPadding big = chunkPadding(212, 470, 256, 4096);
    EXPECT_EQ(big.paddingSizeByte(), 0xD6);
    EXPECT_EQ(big.extraPaddingSizeByte(), 0x01);
    appendPadding(big, out);
    ASSERT_EQ(out.size(), 1u + 470u + 1u);
    EXPECT_EQ(out.front(), 0xD6);
    for (std::size_t i = 1; i <= 470; ++i) ASSERT_EQ(out[i], 0xD6) << i;
    EXPECT_EQ(out.back(), 0x01);
}

TEST(MaxBodySize, RoomInAChunk) {
    // Symmetric, 8192-byte chunk, 4-byte token id header, AES block 16, HMAC 32:
    // 16 * floor((8192-12-4-32-1)/16) - 8 = 16 * floor(8143/16) - 8 = 16*508 - 8 = 8120.
    EXPECT_EQ(maxBodySize(8192, 4, 16, 16, 32), 8120u);
    // Asymmetric, 8192-byte chunk, 1500-byte security header, OAEP SHA-1 block 214 of 256, signature 256:
    // 214 * floor((8192-12-1500-256-1)/256) - 8 = 214 * floor(6423/256) - 8 = 214*25 - 8 = 5342.
    EXPECT_EQ(maxBodySize(8192, 1500, 214, 256, 256), 5342u);
    // A full body with its padding fills the chunk exactly in the symmetric case:
    // 12 + 4 + 8 + 8120 + 1 + 15 + 32 = 8192.
    const ChunkPadding p = chunkPadding(8 + 8120, 16, 32, 256);
    EXPECT_EQ(12 + 4 + 8 + 8120 + p.footerBytes() + 32, 8192u);
    // Nothing fits.
    EXPECT_EQ(maxBodySize(40, 4, 16, 16, 32), 0u);
    EXPECT_EQ(maxBodySize(8192, 4, 16, 0, 32), 0u);
}

}  // namespace
}  // namespace tarnel::opcua::security
