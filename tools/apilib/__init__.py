"""The reader of a built spatium module's API records and its notes, and the
writers of the stubs and the API reference from them: the parts behind
tools/api.py, which is their command line and gives every name here to the
code that imports `api`.

    elf          the ELF file: its sections and its dynamic symbols
    notes        the notes beside the records: .spatium.slots, .spatium.pool,
                 .spatium.memory
    assembly     the record texts of compilers without constant-expression asm
                 strings, gathered into one asm declaration
    model        the records and the API they describe (load)
    signatures   one member as the stubs declare it, and what they say beyond
                 the records
    descriptions the items the stubs and the reference document, and their
                 descriptions
    stubs        the stub file
    reference    the API reference (Markdown)

Only the standard library is used, so the build can run this anywhere. Here:
the error every part raises.
"""


class RecordError(Exception):
    pass
