/* libtessera.so's integrity value follows all code and read-only data, so
 * the region it covers (from the ELF header up to it) takes in both. */
SECTIONS
{
  .tessera_integrity : { KEEP(*(.tessera_integrity)) }
}
INSERT AFTER .gcc_except_table;
