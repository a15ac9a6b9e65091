/* zclresponse.h - the layout of a management server's response, as libzclhost's
 * parsers read it, and the parsers' result codes.
 *
 * A response is one XML document of at most ZCL_RESPONSE_MAX_BYTES bytes:
 *
 *   <?xml version="1.0" encoding="UTF-8"?>
 *   <Envelope>
 *     <Body>
 *       <Result>
 *         <ROW><PRODUCT>KUL</PRODUCT><HOSTADDR>ip:#10.0.0.5<NM>host1</NM></HOSTADDR></ROW>
 *         <ROW>...</ROW>
 *       </Result>
 *     </Body>
 *   </Envelope>
 *
 * - Element names are compared without a namespace prefix (soap:Envelope is an Envelope).
 *   The rows are the ROW children of Result; other children of Result are ignored.
 * - Each ROW is one row; its child elements are its columns, named after the selected
 *   columns, in the order the request selects them. The parser takes the first
 *   columnCount child elements of each row in document order (names are not matched);
 *   a row with fewer is a failure (ZCL_PARSE_SHORT_ROW), further ones are ignored.
 * - A column's value is its content as text: character data unescaped, and a child
 *   element written back as its markers, so <HOSTADDR>ip:#1<NM>h1</NM></HOSTADDR> and
 *   <HOSTADDR>ip:#1&lt;NM&gt;h1&lt;/NM&gt;</HOSTADDR> both give "ip:#1<NM>h1</NM>".
 *   parseChildValueFromSoapResponse finds the NM child element only in the first form.
 *   Blanks are kept as sent (<V> </V> is " "); CDATA sections count as character data.
 * - An empty <Result/> is a success with no rows: *rowCount 0 and *values null.
 * - A Body without Result: ZCL_PARSE_NO_RESULT, and *rowCount is set to 0 (the one
 *   failure that writes an out-parameter; callers may take it as "no rows").
 * - A server error is <Envelope><Body><Fault><faultstring>text</faultstring></Fault>
 *   </Body></Envelope>: ZCL_PARSE_FAULT.
 * - No DOCTYPE, entity declaration or entity reference other than the five predefined
 *   ones and character references is accepted (ZCL_PARSE_FORBIDDEN). A '&' that starts
 *   no reference, a character reference to a character XML does not allow (&#0;), a byte
 *   that is not UTF-8 of such a character (invalid or overlong UTF-8, a raw control
 *   character), text outside the top-level element and a document of more than one
 *   top-level element are ZCL_PARSE_MALFORMED. A document that declares ISO-8859-1 is
 *   read as such; values are always handed out in UTF-8.
 *
 * parseChildValueFromSoapResponse(column, child, response, &value) reads the first ROW:
 * its first column element named `column`, and in it the first element named `child`.
 * It returns the codes above (ZCL_PARSE_NO_RESULT included); with 0 it has set value to
 * a malloc'ed copy of that element's content (as a column value is read), or left it
 * untouched when there is no row, no such column or no such child.
 *
 * Values arrays: one malloc'ed block of rows x columnCount pointers, row-major, each a
 * malloc'ed NUL-terminated text; released element by element with free, then the block
 * (the command library's deleteValuesArray). On any failure nothing is allocated and
 * the out-parameters are left as they were. */
#ifndef ZCLRESPONSE_H
#define ZCLRESPONSE_H

#define ZCL_RESPONSE_MAX_BYTES (16 * 1024 * 1024)

#define ZCL_PARSE_OK 0
#define ZCL_PARSE_ARGUMENT 1  /* null pointer, or a column count below 1 */
#define ZCL_PARSE_MALFORMED 2 /* not well-formed XML, or not an Envelope/Body */
#define ZCL_PARSE_FORBIDDEN 3 /* DOCTYPE, entity declaration or custom entity */
#define ZCL_PARSE_TOO_LARGE 4 /* over ZCL_RESPONSE_MAX_BYTES */
#define ZCL_PARSE_NO_RESULT 5 /* a well-formed Body without Result: row count 0 */
#define ZCL_PARSE_FAULT 6     /* the server answered with a Fault */
#define ZCL_PARSE_SHORT_ROW 7 /* a row with fewer columns than asked */
#define ZCL_PARSE_NO_MEMORY 8

#endif
