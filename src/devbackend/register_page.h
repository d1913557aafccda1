// The pairing page and the pages around it, as mustache templates: every
// value put into a page is HTML-escaped by the template engine.
#pragma once

namespace zavik::devbackend {

// The raw string ends at the first closing parenthesis followed by a double quote, so that pair
// must not appear in the markup of these pages.
inline constexpr char kIndexPage[] = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>ZAVIK development backend</title></head>
<body style="font-family: sans-serif; background: #f4f5f7; margin: 2em;">
<h1>ZAVIK development backend</h1>
<p>v{{version}} registration + heartbeat + signed object storage + remote job queue.</p>
<p><a href="/dev/jobs">Remote jobs (JSON)</a></p>
</body></html>
)";

// The input names are the keys of the posted form, so whatever handles /dev/register has to use
// the same ones. {{code}} fills in the pairing code beforehand. The min and required attributes
// are enforced by the browser alone; a request sent another way can carry any value. An unticked
// gpu box is not sent at all, so a missing key means no, and organization_id may arrive empty.
inline constexpr char kRegisterPage[] = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>zAvik Server DEV Registrator</title>
<style>
body { font-family: sans-serif; background: #f4f5f7; margin: 2em; }
form { background: #fff; padding: 1.5em; border-radius: 6px; max-width: 32em; }
label { display: block; margin-top: .6em; }
.grid { display: grid; grid-template-columns: 1fr 1fr; gap: .4em 1em; }
</style></head>
<body>
<h1>zAvik Server DEV</h1>
<p>Development-only pairing page.</p>
<form method="post" action="/dev/register">
<label>Pairing code <input type="text" name="code" value="{{code}}" required></label>
<label>Ownership <select name="mode">
<option value="personal" selected>Personal</option>
<option value="institutional">Institutional</option>
</select></label>
<label>Organization ID <input type="text" name="organization_id" placeholder="myorg"></label>
<h2>Shared resources (optional override)</h2>
<div class="grid">
<label>Physical cores <input type="number" name="cores" min="0" value="32"></label>
<label>Threads <input type="number" name="threads" min="1" value="64"></label>
<label>RAM GiB <input type="number" name="ram_gib" min="1" value="64"></label>
<label>Storage GiB <input type="number" name="storage_gib" min="0" value="500"></label>
<label>Concurrent jobs <input type="number" name="jobs" min="1" value="3"></label>
<label>VRAM GiB <input type="number" name="vram_gib" min="0" value="12"></label>
</div>
<label><input type="checkbox" name="gpu"> Share GPU 0</label>
<p><button type="submit">Authorize server</button></p>
</form>
</body></html>
)";

// Needs one value, server_id, which stands in element text and not in an attribute.
inline constexpr char kAuthorizedPage[] = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>zAvik Server authorized</title></head>
<body style="font-family: sans-serif; background: #f4f5f7; margin: 2em;">
<h1>zAvik Server authorized</h1>
<p>Server ID: <code>{{server_id}}</code></p>
<p>Remote queue is now available.</p>
</body></html>
)";

}  // namespace zavik::devbackend
