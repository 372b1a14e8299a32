/* The preamble and the kernel-call stub of a loaded application. The
 * priorities and stack sizes come from the module's build. */
    .syntax unified
    .arm

    .section .hx_preamble, "a"
    .global hx_module_preamble
hx_module_preamble:
    .word 0x4D4F4455                  /* "MODU" */
    .word 1                           /* version */
    .word 112                         /* preamble size */
    .word HX_APP_ID
    .word 0                           /* properties */
    .word hx_module_start
#ifdef HX_HAS_STOP
    .word hx_module_stop
#else
    .word 0
#endif
    .word 0                           /* callback offset */
    .word HX_START_PRIORITY
    .word HX_CALLBACK_PRIORITY
    .word HX_START_STACK
    .word HX_CALLBACK_STACK
    .word __hx_code_end
    .word __hx_data_size
    .word __hx_data_image_size
    .word __hx_rel_start
    .word __hx_rel_count
    .space 9 * 4
    .word HX_DEBUG                    /* debug word, offset 104 */
    .word 0

    .text
    .global hx_kernel_call
    .type hx_kernel_call, %function
hx_kernel_call:
    svc #0
    bx lr
    .size hx_kernel_call, . - hx_kernel_call
