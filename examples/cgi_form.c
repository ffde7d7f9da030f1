/* cgi_form.c - an example host module run as a CGI program: it reads the
 * request's form fields with cgiGetField and answers with a small HTML page
 * that shows them, every value HTML-escaped, above a form that sends them
 * again by GET or by POST.  cgiGetField drops the CR and LF bytes of a
 * value, so the comment's lines come back joined.
 *
 * Serve it from a web server's cgi-bin folder (see the README); each
 * request starts one process, so the library's CGI state is used once. */
#include <stdio.h>

#include "vantrel.h"

/* The fields this form knows; anything else in the request is ignored. */
static const char *const field_names[] = {"name", "email", "comment"};
#define FIELD_COUNT (sizeof field_names / sizeof field_names[0])
#define TEXT_AREA_FIELD 2 /* the comment may have several lines */

/* Room for one value; a longer value is shown cut off (result 1). */
#define FIELD_BYTES 256

/* Writes `text` with the five characters that HTML gives a meaning escaped. */
static void put_escaped(FILE *out, const char *text) {
    for (; *text != '\0'; ++text) {
        switch (*text) {
        case '&': fputs("&amp;", out); break;
        case '<': fputs("&lt;", out); break;
        case '>': fputs("&gt;", out); break;
        case '"': fputs("&quot;", out); break;
        case '\'': fputs("&#39;", out); break;
        default: fputc(*text, out); break;
        }
    }
}

/* What each cgiGetField result means, for the page. */
static const char *result_text(int result) {
    switch (result) {
    case 0: return "complete";
    case 1: return "cut off";
    case 3: return "empty";
    case 4: return "missing";
    default: return "unknown";
    }
}

static void put_field(FILE *out, const char *name) {
    char value[FIELD_BYTES];
    int result = cgiGetField(name, value, (int)sizeof value);
    fprintf(out, "<dt>%s</dt><dd data-result=\"%d\">", name, result);
    put_escaped(out, value);
    fprintf(out, "</dd><!-- %s -->\n", result_text(result));
}

int main(void) {
    int init = cgiInit();
    FILE *out;
    size_t i;

    cgiPrintContentType("text/html; charset=utf-8");
    out = cgiOutStream;
    fputs("<!DOCTYPE html>\n<html><head><title>vantrel CGI form</title></head><body>\n", out);
    fprintf(out, "<p id=\"init\">cgiInit: %d</p>\n", init);
    if (init != 0) fputs("<p>The form could not be read.</p>\n", out);
    fputs("<dl>\n", out);
    for (i = 0; i < FIELD_COUNT; ++i) put_field(out, field_names[i]);
    fputs("</dl>\n<form method=\"post\">\n", out);
    for (i = 0; i < FIELD_COUNT; ++i) {
        if (i == TEXT_AREA_FIELD)
            fprintf(out, "<label>%s <textarea name=\"%s\" rows=\"4\" cols=\"40\"></textarea></label><br>\n",
                    field_names[i], field_names[i]);
        else
            fprintf(out, "<label>%s <input name=\"%s\"></label><br>\n", field_names[i], field_names[i]);
    }
    fputs("<button id=\"get\" formmethod=\"get\">Send by GET</button>\n"
          "<button id=\"post\">Send by POST</button>\n</form>\n</body></html>\n",
          out);
    /* Its result only tells whether the debug log took the last line; the
     * answer has gone out either way. */
    cgiUninit();
    return 0;
}
