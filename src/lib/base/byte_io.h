// Bounds-checked reading and writing of bytes and integers (little- and big-endian).
//
// Every parser reads through a ByteReader: a read that would pass the end of the
// received bytes fails (returns false and leaves the output untouched) and marks the
// reader as failed, so a sequence of reads can be checked once at the end.
#ifndef KIVO_BYTE_IO_H
#define KIVO_BYTE_IO_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace kivo {

// Unchecked primitives on a pointer the caller has already bounds-checked.
template <typename T>
T loadBe(const uint8_t* p) {
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | p[i]);
    return v;
}
template <typename T>
T loadLe(const uint8_t* p) {
    T v = 0;
    for (size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | p[i]);
    return v;
}
template <typename T>
void storeBe(uint8_t* p, T v) {
    for (size_t i = 0; i < sizeof(T); ++i) p[sizeof(T) - 1 - i] = static_cast<uint8_t>(v >> (8 * i));
}
template <typename T>
void storeLe(uint8_t* p, T v) {
    for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline constexpr auto loadLe16 = loadLe<uint16_t>;
inline constexpr auto loadBe16 = loadBe<uint16_t>;
inline constexpr auto loadLe32 = loadLe<uint32_t>;
inline constexpr auto loadBe32 = loadBe<uint32_t>;
inline constexpr auto loadLe64 = loadLe<uint64_t>;
inline constexpr auto loadBe64 = loadBe<uint64_t>;
inline constexpr auto storeLe16 = storeLe<uint16_t>;
inline constexpr auto storeBe16 = storeBe<uint16_t>;
inline constexpr auto storeLe32 = storeLe<uint32_t>;
inline constexpr auto storeBe32 = storeBe<uint32_t>;
inline constexpr auto storeLe64 = storeLe<uint64_t>;
inline constexpr auto storeBe64 = storeBe<uint64_t>;

// The position and bounds the reader and the writer share (Byte is const for reading).
template <typename Byte>
class ByteCursor {
   public:
    ByteCursor(Byte* data, size_t size) : data_(data), size_(data ? size : 0) {}

    size_t size() const { return size_; }
    size_t pos() const { return pos_; }
    size_t remaining() const { return size_ - pos_; }
    bool ok() const { return ok_; }
    Byte* current() const { return data_ + pos_; }

    // True when n more bytes can be read or written.
    bool has(size_t n) const { return ok_ && n <= remaining(); }

    bool skip(size_t n) {
        Byte* at;
        return advance(n, at);
    }
    bool seek(size_t absolute) {
        if (!ok_ || absolute > size_) return ok_ = false;
        pos_ = absolute;
        return true;
    }

   protected:
    // Moves past the next n bytes, setting at to their start; fails the cursor when fewer
    // are left.
    bool advance(size_t n, Byte*& at) {
        if (!has(n)) return ok_ = false;
        at = data_ + pos_;
        pos_ += n;
        return true;
    }

   private:
    Byte* data_;
    size_t size_;
    size_t pos_ = 0;
    bool ok_ = true;
};

class ByteReader : public ByteCursor<const uint8_t> {
   public:
    using ByteCursor::ByteCursor;
    explicit ByteReader(std::span<const uint8_t> s) : ByteCursor(s.data(), s.size()) {}

    bool u8(uint8_t& v) { return get(v, loadBe<uint8_t>); }
    bool le16(uint16_t& v) { return get(v, loadLe16); }
    bool be16(uint16_t& v) { return get(v, loadBe16); }
    bool le32(uint32_t& v) { return get(v, loadLe32); }
    bool be32(uint32_t& v) { return get(v, loadBe32); }
    bool le64(uint64_t& v) { return get(v, loadLe64); }
    bool be64(uint64_t& v) { return get(v, loadBe64); }

    // Copies n bytes out.
    bool bytes(void* out, size_t n) {
        const uint8_t* at;
        if (!advance(n, at)) return false;
        if (n) std::memcpy(out, at, n);
        return true;
    }
    // Hands out a view of the next n bytes without copying.
    bool view(std::span<const uint8_t>& out, size_t n) {
        const uint8_t* at;
        if (!advance(n, at)) return false;
        out = std::span<const uint8_t>(at, n);
        return true;
    }

   private:
    template <typename T>
    bool get(T& v, T (*load)(const uint8_t*)) {
        const uint8_t* at;
        if (!advance(sizeof(T), at)) return false;
        v = load(at);
        return true;
    }
};

class ByteWriter : public ByteCursor<uint8_t> {
   public:
    using ByteCursor::ByteCursor;
    explicit ByteWriter(std::span<uint8_t> s) : ByteCursor(s.data(), s.size()) {}

    bool u8(uint8_t v) { return put(v, storeBe<uint8_t>); }
    bool le16(uint16_t v) { return put(v, storeLe16); }
    bool be16(uint16_t v) { return put(v, storeBe16); }
    bool le32(uint32_t v) { return put(v, storeLe32); }
    bool be32(uint32_t v) { return put(v, storeBe32); }
    bool le64(uint64_t v) { return put(v, storeLe64); }
    bool be64(uint64_t v) { return put(v, storeBe64); }
    bool bytes(const void* in, size_t n) {
        uint8_t* at;
        if (!advance(n, at)) return false;
        if (n) std::memcpy(at, in, n);
        return true;
    }
    bool fill(uint8_t v, size_t n) {
        uint8_t* at;
        if (!advance(n, at)) return false;
        if (n) std::memset(at, v, n);
        return true;
    }

   private:
    template <typename T>
    bool put(T v, void (*store)(uint8_t*, T)) {
        uint8_t* at;
        if (!advance(sizeof(T), at)) return false;
        store(at, v);
        return true;
    }
};

}  // namespace kivo

#endif
