// The numbered message texts of the service in English and Simplified Chinese.
// Texts are GBK byte strings; a text that a language lacks is empty.
#pragma once

#include <cstddef>

namespace qx {

struct CatalogueEntry {
  int id;
  const char* english;  // "" when the message has no English text
  const char* chinese;  // GBK
};

/// The entry of an id, or nullptr when the catalogue has no such id. Safe from any thread.
const CatalogueEntry* FindCatalogueEntry(int id);

/// All entries, ordered by id (tests and tools walk them).
const CatalogueEntry* CatalogueEntries(size_t* count);

}  // namespace qx
