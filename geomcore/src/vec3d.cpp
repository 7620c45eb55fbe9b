#include "geomcore/vec3d.hpp"

#include <bit>
#include <cmath>

#include "geomcore/text.hpp"

namespace geomcore {
namespace {

constexpr std::uint64_t canonical_bits(double c) {
    if (std::isnan(c)) return 0x7ff8000000000000ULL;
    return std::bit_cast<std::uint64_t>(c + 0.0);
}

// SipHash-1-3: one compression round per 8-byte block, three finalisation
// rounds. The message here is always whole blocks.
class SipHash13 {
public:
    constexpr SipHash13(std::uint64_t k0, std::uint64_t k1)
        : v0_(k0 ^ 0x736f6d6570736575ULL),
          v1_(k1 ^ 0x646f72616e646f6dULL),
          v2_(k0 ^ 0x6c7967656e657261ULL),
          v3_(k1 ^ 0x7465646279746573ULL) {}

    constexpr void block(std::uint64_t m) {
        v3_ ^= m;
        round();
        v0_ ^= m;
        bytes_ += 8;
    }

    constexpr std::uint64_t finish() {
        const std::uint64_t b = bytes_ << 56;
        v3_ ^= b;
        round();
        v0_ ^= b;
        v2_ ^= 0xff;
        round();
        round();
        round();
        return (v0_ ^ v1_) ^ (v2_ ^ v3_);
    }

private:
    constexpr void round() {
        v0_ += v1_;
        v1_ = std::rotl(v1_, 13);
        v1_ ^= v0_;
        v0_ = std::rotl(v0_, 32);
        v2_ += v3_;
        v3_ = std::rotl(v3_, 16);
        v3_ ^= v2_;
        v0_ += v3_;
        v3_ = std::rotl(v3_, 21);
        v3_ ^= v0_;
        v2_ += v1_;
        v1_ = std::rotl(v1_, 17);
        v1_ ^= v2_;
        v2_ = std::rotl(v2_, 32);
    }

    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t bytes_ = 0;
};

}  // namespace

std::uint64_t hash(const Vec3d& v) {
    // Blocks are read as little-endian integers, which is what the canonical
    // patterns already are as numbers: no byte order to handle here.
    SipHash13 h(0, 0);
    h.block(canonical_bits(v.x));
    h.block(canonical_bits(v.y));
    h.block(canonical_bits(v.z));
    return h.finish();
}

std::string to_string(const Vec3d& v) { return format_call("Vec3d", {v.x, v.y, v.z}); }

}  // namespace geomcore
