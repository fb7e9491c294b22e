// The driver base class: in the host engine, and alone in the engine's part for hosts of the
// platform compiler's layout (qarnengine_msvc.dll), so that it needs nothing but the compiler.
#include "src/host/engine.h"

// The base class's member is set here and read by no one: it is the engine's, kept for the
// layout that drivers were built against.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wunused-private-field"
#endif

CBasePbFile::CBasePbFile() : m_lBase(1) {}
CBasePbFile::~CBasePbFile() = default;
