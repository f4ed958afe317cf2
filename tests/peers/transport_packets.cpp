/*
 * Builds and parses the length headers of three packet framings and maps each framing to its
 * four-byte tag. frame_packet produces a header and body, while take_packet reads a header, waits
 * until the buffer holds the whole packet and then removes it. Reading and writing share the flag
 * and marker constants, so the two directions have to change together.
 */
#include "transport_packets.hpp"

#include <stdexcept>

namespace quillmoor::peers {

namespace {

constexpr std::uint8_t abridged_quick_ack = 0x80;
constexpr std::uint8_t abridged_long_form = 0x7F;
// A count of 0x7F in one byte would look just like the long-form marker, so the short form stops
// at 126 words.
constexpr std::size_t abridged_short_limit = 0x7F;  // word counts below use one header byte
constexpr std::uint32_t intermediate_quick_ack = 0x80000000U;

void append_le(Bytes& out, std::uint32_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint32_t read_le(ByteView bytes, std::size_t width) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value |= std::uint32_t{bytes[i]} << (8 * i);
    return value;
}

// 504 bytes are 126 words and give the single byte 7E, or FE with a quick ack. 508 bytes are 127
// words and give 7F 7F 00 00: the marker, then the count in three little-endian bytes, which hold
// at most 16777215 words.
Bytes abridged_header(std::size_t payload_size, bool quick_ack) {
    if (payload_size % 4 != 0)
        throw std::invalid_argument("abridged payloads are whole 4-byte words");
    const std::size_t words = payload_size / 4;
    const std::uint8_t flag = quick_ack ? abridged_quick_ack : 0;
    Bytes header;
    if (words < abridged_short_limit) {
        header.push_back(static_cast<std::uint8_t>(words) | flag);
    } else {
        header.push_back(abridged_long_form | flag);
        append_le(header, static_cast<std::uint32_t>(words), 3);
    }
    return header;
}

// The top bit carries the quick-ack flag, so sizes must stay below 2^31. A body of 20 bytes with a
// quick ack gives 14 00 00 80.
Bytes intermediate_header(std::size_t payload_size, bool quick_ack) {
    Bytes header;
    append_le(header,
              static_cast<std::uint32_t>(payload_size) | (quick_ack ? intermediate_quick_ack : 0),
              4);
    return header;
}

std::optional<PacketHeader> read_abridged_header(ByteView plain) {
    if (plain.empty()) return std::nullopt;
    const bool quick_ack = (plain[0] & abridged_quick_ack) != 0;
    // The flag is removed before the comparison, so that FF is also seen as the long form. A first
    // byte of 85 means a quick ack and 5 words, or 20 bytes.
    const std::uint8_t first = plain[0] & ~abridged_quick_ack;
    if (first != abridged_long_form) return PacketHeader{1, std::size_t{first} * 4, quick_ack};
    if (plain.size() < 4) return std::nullopt;
    return PacketHeader{4, std::size_t{read_le(plain.subspan(1), 3)} * 4, quick_ack};
}

std::optional<PacketHeader> read_intermediate_header(ByteView plain) {
    if (plain.size() < 4) return std::nullopt;
    const std::uint32_t word = read_le(plain, 4);
    return PacketHeader{4, word & ~intermediate_quick_ack, (word & intermediate_quick_ack) != 0};
}

}  // namespace

ProtoTag tag_of(Transport transport) {
    switch (transport) {
        case Transport::abridged:
            return {0xEF, 0xEF, 0xEF, 0xEF};
        case Transport::intermediate:
            return {0xEE, 0xEE, 0xEE, 0xEE};
        case Transport::padded_intermediate:
            return {0xDD, 0xDD, 0xDD, 0xDD};
    }
    // Reached only by a value outside the enum, since each enumerator returns above.
    throw std::invalid_argument("unknown transport");
}

std::string_view name_of(Transport transport) {
    switch (transport) {
        case Transport::abridged:
            return "abridged";
        case Transport::intermediate:
            return "intermediate";
        case Transport::padded_intermediate:
            return "padded_intermediate";
    }
    throw std::invalid_argument("unknown transport");
}

std::optional<Transport> transport_of(ProtoTag tag) {
    // Searches through tag_of, so the tags are written down in one place only.
    for (Transport transport :
         {Transport::abridged, Transport::intermediate, Transport::padded_intermediate})
        if (tag_of(transport) == tag) return transport;
    return std::nullopt;
}

Bytes frame_packet(Transport transport, ByteView payload, bool quick_ack) {
    if (transport == Transport::abridged)
        return concat(abridged_header(payload.size(), quick_ack), payload);
    Bytes body(payload.begin(), payload.end());
    if (transport == Transport::padded_intermediate) {
        // 256 is a multiple of 16, so each length from 0 to 15 is equally likely. The header
        // counts the padding as payload, and a reader cannot tell from it where the real data
        // ends.
        const Bytes padding = random_bytes(random_bytes(1)[0] % 16);
        body.insert(body.end(), padding.begin(), padding.end());
    }
    return concat(intermediate_header(body.size(), quick_ack), body);
}

std::optional<PacketHeader> read_packet_header(Transport transport, ByteView plain) {
    return transport == Transport::abridged ? read_abridged_header(plain)
                                            : read_intermediate_header(plain);
}

std::optional<Packet> take_packet(Transport transport, Bytes& plain) {
    const auto header = read_packet_header(transport, plain);
    // An incomplete packet leaves `plain` untouched, so the caller can append bytes and try again.
    // With the abridged header 05 the packet takes 21 bytes, and 15 buffered bytes give nothing
    // yet.
    if (!header || plain.size() < header->packet_size()) return std::nullopt;
    const auto end = plain.begin() + static_cast<std::ptrdiff_t>(header->packet_size());
    Packet packet{Bytes(plain.begin(), end), header->header_size, header->quick_ack};
    // The copy is made first because erasing invalidates `end`. A header has at least one byte, so
    // even a packet with an empty payload shortens the buffer.
    plain.erase(plain.begin(), end);
    return packet;
}

}  // namespace quillmoor::peers
