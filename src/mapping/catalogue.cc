// The address-book field catalogue, the default mapping and the named properties.
#include "../driver/outlk_expr_pb_file.h"

void COutlkExprPbFile::BuildCatalogue() {}
void COutlkExprPbFile::FreeCatalogue() {}
void COutlkExprPbFile::DefaultMapping() {}
LONG COutlkExprPbFile::GetAvailableFields(_FIELDLIST**) { return PB_ERROR; }
LONG COutlkExprPbFile::GetMapping(_MAPTABLE**, int) { return PB_ERROR; }
LONG COutlkExprPbFile::UpdateExtendedProperties(IMAPIProp*, int) { return 1; }
void COutlkExprPbFile::ResetNamedProperties() {}
