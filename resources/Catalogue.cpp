// Message catalogue texts; placeholder until the catalogue lands.
