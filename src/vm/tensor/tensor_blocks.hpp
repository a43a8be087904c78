// Where tensor element bytes come from. Small blocks are the C allocator's; large ones are
// mapped whole (aligned to huge pages), and a freed large block is kept idle for the next
// request of about its size, so a kernel that writes every element of a fresh result skips
// both the page faults and the zeroing of new memory. Idle blocks are uncharged (the tensor
// heap charges its buffers separately) and handed to the system as reclaimable, so memory
// pressure takes them back; a large request that none of them fits first unmaps the oldest
// until as many bytes are gone as it asks for, so idle blocks never raise the process's peak
// residence.
#pragma once

#include <cstdint>

namespace tuvo::vm {

// n bytes (n > 0), all zero when `zeroed`, else of unspecified contents that the caller
// must write before anything reads them; nullptr when memory is short.
uint8_t* tensor_block_take(uint64_t n, bool zeroed) noexcept;
// Gives back a block of n bytes that `tensor_block_take` returned.
void tensor_block_give_back(uint8_t* block, uint64_t n) noexcept;

}  // namespace tuvo::vm
