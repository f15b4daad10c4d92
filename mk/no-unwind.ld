/* Added to the default linker script, not in its place: dietlibc's objects carry unwind
   tables that nothing in a program without exceptions reads, so they are not linked. */
SECTIONS { /DISCARD/ : { *(.eh_frame) } } INSERT AFTER .text;
