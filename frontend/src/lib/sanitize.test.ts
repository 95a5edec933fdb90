// @vitest-environment jsdom
// The sanitiser's exact output for awkward markup: how it sanitises may change (for less
// work per call), what it gives must not.
import { describe, expect, it } from 'vitest'
import { sanitizeHtml } from './markdown'

const cases: [name: string, input: string, sanitised: string][] = [
  ["plain text", "no markup & no tags", "no markup & no tags"],
  ["empty", "", ""],
  ["leading whitespace", "\n\t <p>para</p>", "\n\t <p>para</p>"],
  ["script", "<p>a</p><script>window.pwned = 1</script><p>b</p>", "<p>a</p><p>b</p>"],
  ["script first", "<script>window.pwned = 1</script><p>b</p>", "<p>b</p>"],
  ["event attributes", "<img src=\"x.png\" onerror=\"window.pwned=1\" alt=\"a\"><b onclick=\"x()\" onmouseover=\"y()\">b</b>", "<img src=\"x.png\" alt=\"a\"><b>b</b>"],
  ["script links", "<a href=\"javascript:alert(1)\">a</a><a href=\" JaVaScRiPt:alert(1)\">b</a><a href=\"jav&#x09;ascript:alert(1)\">c</a><a href=\"https://example.org/x?a=1&b=2\">d</a>", "<a>a</a><a>b</a><a>c</a><a href=\"https://example.org/x?a=1&amp;b=2\" rel=\"noopener noreferrer\">d</a>"],
  ["data and vbscript addresses", "<a href=\"data:text/html,<script>x</script>\">d</a><img src=\"data:image/png;base64,AA==\"><a href=\"vbscript:x\">v</a>", "<a>d</a><img src=\"data:image/png;base64,AA==\"><a>v</a>"],
  ["svg", "<svg width=\"10\"><g onload=\"x()\"><circle r=\"1\"/></g><script>x()</script><a href=\"javascript:x()\"><text>t</text></a><foreignObject><p>f</p></foreignObject><style>*{}</style></svg>", "<svg width=\"10\"><g><circle r=\"1\"></circle></g><a><text>t</text></a></svg>"],
  ["mathml", "<math><mi>x</mi><mo>=</mo><mglyph><style><img src=x onerror=a></style></mglyph><annotation-xml encoding=\"text/html\"><p>h</p></annotation-xml></math>", "<math><mi>x</mi><mo>=</mo><mglyph></mglyph></math><img src=\"x\">"],
  ["style element and attribute", "<style>body{display:none}</style><p style=\"color: red; background: url(x)\">s</p>", "<p style=\"color: red; background: url(x)\">s</p>"],
  ["style first then text", "  <style>a{}</style>after", "  after"],
  ["frames and objects", "<iframe src=\"https://evil.example\"></iframe><iframe srcdoc=\"<script>x</script>\"></iframe><object data=\"x\"><param name=\"a\"></object><embed src=\"x\"><frame src=x>", ""],
  ["nested templates", "<template><p>t1</p><template><script>x()</script><img src=x onerror=y()></template></template><p>after</p>", "<p>after</p>"],
  ["template first", "<template><b>t</b></template>rest", "rest"],
  ["comments", "<!-- plain --><p>a<!-- <img src=x onerror=y()> --></p><!--><p>b</p>", "<p>a</p><p>b</p>"],
  ["comment first only", "<!-- c -->", ""],
  ["forms and controls", "<form action=\"https://evil.example\"><input name=\"q\" formaction=\"x\"><button>b</button><textarea>t</textarea><select><option>o</option></select></form>", "bto"],
  ["clobbering names", "<img name=\"getElementById\" src=\"x\"><p id=\"app\">a</p><form name=\"attributes\"><input name=\"nodeName\"></form><a id=\"location\">l</a>", "<img src=\"x\" name=\"user-content-getElementById\"><p id=\"user-content-app\">a</p><a id=\"user-content-location\">l</a>"],
  ["data attributes and ping", "<p data-x=\"1\" data-v-app=\"\">d</p><a href=\"/x\" ping=\"https://evil.example\" target=\"_blank\">p</a>", "<p>d</p><a href=\"/x\" rel=\"noopener noreferrer\">p</a>"],
  ["head elements first", "<meta http-equiv=\"refresh\" content=\"0\"><link rel=\"stylesheet\" href=\"x.css\"><base href=\"https://evil.example/\"><title>t</title><p>x</p>", "<p>x</p>"],
  ["head elements later", "<p>x</p><meta charset=\"x\"><title>t</title><noscript><p>n</p></noscript>", "<p>x</p><title>t</title>"],
  ["noscript first", "<noscript><p>n</p><img src=x onerror=y()></noscript>ok", "<p>n</p><img src=\"x\">ok"],
  ["doctype and quirks", "<!DOCTYPE html><p>a<table><tr><td>1</td></tr></table>", "<p>a</p><table><tbody><tr><td>1</td></tr></tbody></table>"],
  ["quirks table in paragraph", "<p>a<table><tr><td>1</td></tr></table>", "<p>a<table><tbody><tr><td>1</td></tr></tbody></table></p>"],
  ["html head body tags", "<html lang=\"x\" onload=\"y()\"><head><script>1</script><title>h</title></head><body onload=\"x()\" class=\"c\"><i>i</i></body></html>", "<i>i</i>"],
  ["body tag in the middle", "<p>a</p><body onload=\"x()\"><p>b</p>", "<p>a</p><p>b</p>"],
  ["frameset", "<frameset><frame src=\"x\"></frameset>", ""],
  ["raw text elements", "<textarea></textarea><img src=x onerror=a><xmp><b>x</b></xmp><noembed><img src=x onerror=a></noembed><plaintext><b>p", "<img src=\"x\">"],
  ["unclosed markup", "<div><p>a<b>b<i>c", "<div><p>a<b>b<i>c</i></b></p></div>"],
  ["cdata and processing instruction", "<svg><![CDATA[<img src=x onerror=y()>]]></svg><?xml x?><p>p</p>", "<svg>&lt;img src=x onerror=y()&gt;</svg><p>p</p>"],
  ["entities", "<p>&lt;script&gt; &amp; &nbsp; &#x3C;b&#x3E; &quot;q&quot;</p>", "<p>&lt;script&gt; &amp; &nbsp; &lt;b&gt; \"q\"</p>"],
  ["highlighted line", "<span class=\"line\"><span style=\"color:#F97583\">const</span><span style=\"color:#E1E4E8\"> x </span><span style=\"color:#F97583\">=</span><span style=\"color:#9ECBFF\"> &#x22;&#x3C;/code>&#x22;</span></span>", "<span class=\"line\"><span style=\"color:#F97583\">const</span><span style=\"color:#E1E4E8\"> x </span><span style=\"color:#F97583\">=</span><span style=\"color:#9ECBFF\"> \"&lt;/code&gt;\"</span></span>"],
  ["highlighted block", "<pre class=\"shiki github-dark language-js\" style=\"background-color: #24292e; border-radius: 8px; padding: 1em; margin: 1em 0; overflow-x: auto;\"><code class=\"code-lines\"><span class=\"line\"><span style=\"color:#E1E4E8\">a &#x3C; b &#x26;&#x26; c</span></span>\n<span class=\"line\"></span></code></pre>", "<pre class=\"shiki github-dark language-js\" style=\"background-color: #24292e; border-radius: 8px; padding: 1em; margin: 1em 0; overflow-x: auto;\"><code class=\"code-lines\"><span class=\"line\"><span style=\"color:#E1E4E8\">a &lt; b &amp;&amp; c</span></span>\n<span class=\"line\"></span></code></pre>"],
  ["table and lists", "<table><thead><tr><th align=\"left\">h</th></tr></thead><tbody><tr><td style=\"text-align:right\">1</td></tr></tbody></table><ul><li><input type=\"checkbox\" checked> t</li></ul>", "<table><thead><tr><th align=\"left\">h</th></tr></thead><tbody><tr><td style=\"text-align:right\">1</td></tr></tbody></table><ul><li> t</li></ul>"],
  ["details and media", "<details open ontoggle=\"x()\"><summary>s</summary>d</details><video src=\"x.mp4\" poster=\"javascript:x\" autoplay onplay=\"y()\"></video><audio src=\"a.mp3\"></audio>", "<details open=\"\"><summary>s</summary>d</details><video src=\"x.mp4\" autoplay=\"\"></video><audio src=\"a.mp3\"></audio>"],
  ["shadow root template", "<div><template shadowrootmode=\"open\"><img src=x onerror=y()></template>d</div>", "<div><template><img src=\"x\"></template>d</div>"],
  ["custom elements and unknown tags", "<my-element foo=\"1\">c</my-element><blink>b</blink><marquee>m</marquee><foo:bar>x</foo:bar>", "c<blink>b</blink><marquee>m</marquee>x"],
  ["srcset and xlink", "<img srcset=\"javascript:x 1x, a.png 2x\"><svg><a xlink:href=\"javascript:x()\"><text>t</text></a><use href=\"data:image/svg+xml,x\"></use></svg>", "<img><svg><a><text>t</text></a></svg>"],
]

describe('sanitised markup', () => {
  it.each(cases)('%s', async (_name, input, sanitised) => {
    expect(await sanitizeHtml(input)).toBe(sanitised)
  })

  it('gives the same for each input whatever came before it', async () => {
    // Every input after every other, so that nothing one call leaves behind shows in the next.
    for (const [, before] of cases) {
      await sanitizeHtml(before)
      for (const [name, input, sanitised] of cases) expect([name, await sanitizeHtml(input)]).toEqual([name, sanitised])
    }
  })
})
