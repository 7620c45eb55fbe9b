/* Added to the default linker script: the record texts that the compiler left
   in each object's .spatium.records section have been assembled into records
   of their own (tools/api.py assembly), so the section itself is dropped. */
SECTIONS
{
    /DISCARD/ : { *(.spatium.records) }
}
INSERT AFTER .text;
