"""korvane's sequence through Python's ctypes and the shared library.

    python3 korvane.py /path/to/libkeyed_storage.so.1
"""
import ctypes
import sys

lib = ctypes.CDLL(sys.argv[1])
HashTable = ctypes.c_void_p
lib.hash_table_create.argtypes = [ctypes.c_uint32]
lib.hash_table_create.restype = HashTable
lib.hash_table_add.argtypes = [HashTable, ctypes.c_char_p, ctypes.c_void_p]
lib.hash_table_add.restype = ctypes.c_int
lib.hash_table_find.argtypes = [HashTable, ctypes.c_char_p]
lib.hash_table_find.restype = ctypes.c_void_p
lib.hash_table_del.argtypes = [HashTable, ctypes.c_char_p]
lib.hash_table_del.restype = None
lib.hash_table_size.argtypes = [HashTable]
lib.hash_table_size.restype = ctypes.c_uint32
lib.hash_table_free.argtypes = [HashTable]
lib.hash_table_free.restype = None
lib.hash.argtypes = [ctypes.c_char_p, ctypes.c_int]
lib.hash.restype = ctypes.c_uint32

# The table stores pointers to values: keep the buffers alive meanwhile.
values = {text: ctypes.create_string_buffer(text) for text in (b"123", b"345", b"234")}


def value(text):
    return ctypes.cast(values[text], ctypes.c_void_p)


def found(key):
    p = lib.hash_table_find(ht, key)
    return ctypes.string_at(p).decode() if p else None


ht = lib.hash_table_create(10)
print(f"Size: {lib.hash_table_size(ht)}")
lib.hash_table_add(ht, b"Alice", value(b"123"))
lib.hash_table_add(ht, b"Bob", value(b"345"))
print(f"Alice -> {found(b'Alice')}")
lib.hash_table_del(ht, b"Alice")
lib.hash_table_add(ht, b"Alice", value(b"234"))
print(f"Alice -> {found(b'Alice')}")
print(f"Bob -> {found(b'Bob')}")
print(f"Charlie -> {'FAIL' if found(b'Charlie') is not None else 'Not Found'}")
print(f"Size: {lib.hash_table_size(ht)}")
lib.hash_table_free(ht)
# The published value of the key hash.
assert lib.hash(b"abc", 3) == 0xD2BE198A
