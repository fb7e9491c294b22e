// The host's string table, in French, in Windows-1252: the labels of the address-book field
// catalogue and the name of the root folder.
#include "src/host/engine.h"

namespace {

// One table row, pairing a numeric id with its label; the row holds only a pointer, so the text
// must be a string literal or other storage that lasts as long as the table.
struct StringResource {
  UINT id;
  const char* text;
};

// A hex escape takes in every hex digit that follows it, so "\xE9" before "copie" has to end its
// own literal: unsplit, the c would join it as \xE9c, too large for a char. Split any new label
// the same way where a, b, c, d, e, f or a digit follows an escape.
constexpr StringResource kStrings[] = {
    {33680, "Civilit\xE9"},
    {33681, "Pr\xE9nom"},
    {33682, "Deuxi\xE8me pr\xE9nom"},
    {33683, "Nom"},
    {33684, "Photo"},
    {33685, "Soci\xE9t\xE9"},
    {33686, "Adresse (bureau)"},
    {33687, "Code postal (bureau)"},
    {33688, "R\xE9gion (bureau)"},
    {33689, "Ville (bureau)"},
    {33690, "Pays (bureau)"},
    {33692, "Service"},
    {33693, "Adresse de messagerie"},
    {33697, "Page Web (bureau)"},
    {33698, "Bureau"},
    {33700, "T\xE9l\xE9" "copie (bureau)"},
    {33702, "Modem"},
    {33703, "Num\xE9ro de poste"},
    {33704, "Radiomessagerie"},
    {33705, "Adresse (domicile)"},
    {33706, "Code postal (domicile)"},
    {33707, "Ville (domicile)"},
    {33708, "Pays (domicile)"},
    {33709, "R\xE9gion (domicile)"},
    {33710, "T\xE9l\xE9phone (domicile)"},
    {33711, "T\xE9l\xE9" "copie (domicile)"},
    {33712, "Page Web personnelle"},
    {33713, "Minitel"},
    {33714, "Num\xE9ro Stutel"},
    {33715, "Identifiant Stutel"},
    {33716, "Mot de passe Stutel"},
    {33717, "R\xE9pertoire Stutel"},
    {33718, "Utilisateur 1"},
    {33719, "Utilisateur 2"},
    {33720, "Utilisateur 3"},
    {33721, "Notes"},
    {33722, "T\xE9l\xE9phone (bureau)"},
    {33723, "Num\xE9ro RNIS"},
    {33724, "Autre t\xE9l\xE9phone"},
    {33725, "T\xE9l\xE9phone de voiture"},
    {33726, "Radiot\xE9l\xE9phone"},
    {33727, "T\xE9lex"},
    {33728, "T\xE9l\xE9phone pour malentendants"},
    {33729, "\xC9mulation"},
    {33730, "Fonction"},
    {33731, "Surnom"},
    {33732, "Assistant(e)"},
    {33734, "Num\xE9ro de rappel"},
    {33740, "Carnet d'adresses"},
    {61652, "Identifiant priv\xE9"},
    {61653, "Adresse IP"},
    {61654, "Groupe de conversation"},
    {61656, "Portable (domicile)"},
    {61657, "T\xE9l\xE9phone mobile"},
    {61692, "Anniversaire de mariage"},
    {61693, "Date de naissance"},
    {61698, "Responsable"},
    {61699, "Conjoint(e)"},
};

}  // namespace

extern "C" {

// Nothing to prepare: the table is constant data. Kept for hosts that call it before loading
// strings.
QARNRES_API int InitQarnRes() { return 1; }

// Scans the table from the top, so rows need no order, though with a duplicate id the first would
// win. The id 33685 gives seven Windows-1252 bytes and a terminator; 33691, a gap in the
// numbering, gives null. The pointer refers to constant storage that the caller must neither free
// nor change.
QARN_EXPORT const char* QarnStringResource(UINT uID) {
  for (const StringResource& s : kStrings) {
    if (s.id == uID) return s.text;
  }
  return nullptr;
}

}  // extern "C"
