# doxygen-comments.sed - lets Doxygen read the public header's plain C
# comments as documentation, so the header keeps one kind of comment and
# stays the one source of the reference: the opening comment documents the
# file, a comment on a line of its own documents what follows it, a comment
# after code on the same line documents that member or macro.  Section
# banners ("/* ====", "/* -----" and one-line "/* ---- Name ---- */") stay plain
# comments; a "---- Name ----" banner that goes on documents what follows.
1s|^/\*$|/** @file|
/^[[:space:]]*\/\* ====/b
/^[[:space:]]*\/\* -----/b
/^[[:space:]]*\/\* ----.*---- \*\/$/b
s|^/\* ---- \(.*\) ----$|/** \1.|
s|^\([[:space:]]*\)/\*\([^*]\)|\1/**\2|
s|\([^[:space:]].*\)/\* |\1/**< |
