/* Layout of a loaded application: position-independent, linked at 0; code
 * (the preamble first), then the data at the next 4 KB boundary with the
 * mailbox first, then bss. */
ENTRY(hx_module_start)
SECTIONS
{
  . = 0;
  .text : { KEEP(*(.hx_preamble)) *(.text .text.*) *(.rodata .rodata.*) }
  .rel.dyn : { __hx_rel_start = .; *(.rel.dyn) *(.rel.*) __hx_rel_end = .; }
  . = ALIGN(4096);
  __hx_code_end = .;
  .data : { __hx_data_start = .; KEEP(*(.hx_mailbox)) *(.data .data.*) *(.got .got.*) *(.dynamic) }
  __hx_data_image_end = .;
  .bss : { *(.bss .bss.*) *(COMMON) . = ALIGN(8); }
  __hx_data_end = .;
  __hx_data_size = ABSOLUTE(__hx_data_end - __hx_data_start);
  __hx_data_image_size = ABSOLUTE(__hx_data_image_end - __hx_data_start);
  __hx_rel_count = ABSOLUTE((__hx_rel_end - __hx_rel_start) / 8);
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) *(.interp) }
}
