#pragma once
// The process-wide allocator behind IWABObject: every buffer the library hands out comes from
// here, whichever book it belongs to. A buffer from AllocateMore is linked to its parent and
// freed with it; freeing the parent frees all its linked buffers.

#include "src/host/mapi.h"

namespace qarn::wab {

// S_OK and a zero-filled block of cb bytes, or MAPI_E_NOT_ENOUGH_MEMORY and *out null.
SCODE Allocate(ULONG cb, void** out);
// As Allocate, the block linked to parent (a block from Allocate); MAPI_E_INVALID_PARAMETER
// when parent is not such a block.
SCODE AllocateMore(ULONG cb, void* parent, void** out);
// Frees a block from Allocate and every block linked to it; null is accepted. A linked block
// cannot be freed on its own (MAPI_E_INVALID_PARAMETER, nothing freed).
SCODE Free(void* block);

}  // namespace qarn::wab
