#pragma once

#include <cstddef>
#include <span>

namespace vorlanti {

// Whether a raw deflate stream, read from the start of `input` to the end of its final block, keeps every
// rule that zlib enforces: block types 0 to 2, stored lengths that match their complement, at most 286 length
// and 30 distance codes, code sets that are neither over-subscribed nor incomplete (but for a single code of
// one bit, and no distance codes at all), repeats of code lengths that stay inside the list, an end-of-block
// code, no literal/length code above 285 or distance code above 29, and no distance reaching before the
// stream's first byte. Bytes after the final block are not looked at.
//
// ISA-L decodes some streams that zlib refuses, such as ones whose Huffman code sets are incomplete but never
// meet an unassigned code; its inflater asks this walk before it reports a stream whole, so that both refuse
// the same streams. The walk decodes every symbol but writes nothing.
bool followsDeflateRules(std::span<const std::byte> input);

} // namespace vorlanti
