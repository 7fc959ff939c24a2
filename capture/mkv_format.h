// Byte layout of the EBML elements that the Matroska/WebM writer reads and
// builds.
//
// Element:  ID (1-4 bytes, length marker kept) | size (1-8 byte vint) | data
// vint:     the count of leading zero bits of the first byte gives the width
//           (width = zeros + 1); the value is the rest once the marker bit is
//           cleared; all value bits set means "unknown size".
// Segment layout accepted: EBML header, then one Segment that reaches the end
// of the file (its size known, or unknown for a live recording). Its children
// are the level-1 elements; a Cluster of unknown size ends where the next
// level-1 element starts.
// Positions count from the Segment's data: SeekPosition in every SeekHead,
// CueClusterPosition (and the rare CueRefCluster) in Cues. Nothing else at
// level 1 holds one; CueRelativePosition counts inside its Cluster.
// Seek:     4D BB 92 | 53 AB 84 <Tags ID> | 53 AC 88 <8-byte position>
// Cues:     CuePoint { CueTrackPositions { CueClusterPosition,
//           CueReference { CueRefCluster } } }
#pragma once

#include <cstddef>
#include <cstdint>

namespace qor::capture {

constexpr std::uint64_t EBML_HEADER = 0x1A45DFA3;
constexpr std::uint64_t SEGMENT = 0x18538067;
constexpr std::uint64_t SEEK_HEAD = 0x114D9B74;
constexpr std::uint64_t SEEK = 0x4DBB;
constexpr std::uint64_t SEEK_ID = 0x53AB;
constexpr std::uint64_t SEEK_POSITION = 0x53AC;
constexpr std::uint64_t TAGS = 0x1254C367;
constexpr std::uint64_t TAG = 0x7373;
constexpr std::uint64_t TARGETS = 0x63C0;
constexpr std::uint64_t SIMPLE_TAG = 0x67C8;
constexpr std::uint64_t TAG_NAME = 0x45A3;
constexpr std::uint64_t TAG_STRING = 0x4487;
constexpr std::uint64_t INFO = 0x1549A966;
constexpr std::uint64_t TRACKS = 0x1654AE6B;
constexpr std::uint64_t CLUSTER = 0x1F43B675;
constexpr std::uint64_t CUES = 0x1C53BB6B;
constexpr std::uint64_t CHAPTERS = 0x1043A770;
constexpr std::uint64_t ATTACHMENTS = 0x1941A469;
constexpr std::uint64_t CUE_POINT = 0xBB;
constexpr std::uint64_t CUE_TRACK_POSITIONS = 0xB7;
constexpr std::uint64_t CUE_CLUSTER_POSITION = 0xF1;
constexpr std::uint64_t CUE_REFERENCE = 0xDB;
constexpr std::uint64_t CUE_REF_CLUSTER = 0x97;
constexpr std::uint64_t VOID = 0xEC;
constexpr std::uint64_t CRC32 = 0xBF;

constexpr std::size_t MAX_ID_WIDTH = 4;
constexpr std::size_t MAX_VINT_WIDTH = 8;
constexpr std::size_t MAX_ELEMENT_HEADER = MAX_ID_WIDTH + MAX_VINT_WIDTH;
constexpr std::size_t SEGMENT_ID_WIDTH = 4;
constexpr std::size_t SEEK_HEAD_ID_WIDTH = 4;
constexpr std::size_t SEEK_POSITION_WIDTH = 8;
constexpr std::size_t NEW_SEGMENT_SIZE_WIDTH = 8;

// One level of elements holds at most this many.
constexpr std::size_t MAX_ELEMENTS = 100000;

}  // namespace qor::capture
