/*
 * stdio.h - stand-in for the SDK header in the Microsoft-ABI host test,
 * which is built without an SDK.  It gives only what vantrel.h takes from
 * the real one: the FILE type, which the header uses through pointers
 * alone.  The C runtimes name the structure _iobuf; its members are theirs.
 */
#ifndef _INC_STDIO
#define _INC_STDIO

typedef struct _iobuf FILE;

#endif /* _INC_STDIO */
