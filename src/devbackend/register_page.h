// The pairing page and the pages around it, as mustache templates: every
// value put into a page is HTML-escaped by the template engine.
#pragma once

namespace zavik::devbackend {

// Holds the markup for three pages as raw string constants that the template engine fills in at
// request time. The pairing page posts to /dev/register, and a successful post is answered with
// the authorized page. A section opened with # is drawn when its data is present and one opened
// with ^ when it is absent, so an unknown code swaps the machine table for a warning. The page's
// script disables the grid unless "send" is chosen, and browsers leave disabled controls out of a
// post. Each raw string ends at the first closing parenthesis followed by a double quote, so the
// markup must not contain that pair.
inline constexpr char kIndexPage[] = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>ZAVIK development backend</title></head>
<body style="font-family: sans-serif; background: #f4f5f7; margin: 2em;">
<h1>ZAVIK development backend</h1>
<p>v{{version}} registration + heartbeat + signed object storage + remote job queue.</p>
<p><a href="/dev/jobs">Remote jobs (JSON)</a></p>
</body></html>
)";

// Data: code; machine (absent for an unknown code) with host_name,
// device_id and hardware (absent when the node sent none: cpu_model,
// physical_cores, logical_cpus, memory, storage, gpus of {text}); fitted
// when the grid is pre-filled from the hardware; fields of {label, name,
// min, value, limit of {max, over}}; no_gpu when the machine has none.
inline constexpr char kRegisterPage[] = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>zAvik Server DEV Registrator</title>
<style>
body { font-family: sans-serif; background: #f4f5f7; margin: 2em; }
form, .machine { background: #fff; padding: 1.5em; border-radius: 6px; max-width: 32em; margin-bottom: 1em; }
label { display: block; margin-top: .6em; }
fieldset { border: 0; padding: 0; margin: 0; }
fieldset:disabled { opacity: .5; }
.grid { display: grid; grid-template-columns: 1fr 1fr; gap: .4em 1em; }
.over, .unknown { color: #b00020; }
th { text-align: left; padding-right: 1em; font-weight: normal; color: #555; }
</style></head>
<body>
<h1>zAvik Server DEV</h1>
<p>Development-only pairing page.</p>
{{#machine}}
<div class="machine">
<h2>Machine asking to pair</h2>
<table>
<tr><th>Host name</th><td>{{host_name}}</td></tr>
<tr><th>Device ID</th><td><code>{{device_id}}</code></td></tr>
{{#hardware}}
<tr><th>CPU model</th><td>{{cpu_model}}</td></tr>
<tr><th>Physical cores</th><td>{{physical_cores}}</td></tr>
<tr><th>Logical CPUs</th><td>{{logical_cpus}}</td></tr>
<tr><th>Memory</th><td>{{memory}}</td></tr>
<tr><th>Storage</th><td>{{storage}}</td></tr>
<tr><th>GPUs</th><td>{{#gpus}}{{text}}<br>{{/gpus}}{{^gpus}}none reported{{/gpus}}</td></tr>
{{/hardware}}
</table>
{{^hardware}}<p>The node sent no hardware inventory, so nothing below is checked against it.</p>{{/hardware}}
</div>
{{/machine}}
{{^machine}}
<p class="unknown"><strong>Unknown pairing code.</strong> No node has started a pairing with this code; check the address that zavikctl register printed.</p>
{{/machine}}
<form method="post" action="/dev/register">
<label>Pairing code <input type="text" name="code" value="{{code}}" required></label>
<label>Ownership <select name="mode">
<option value="personal" selected>Personal</option>
<option value="institutional">Institutional</option>
</select></label>
<label>Organization ID <input type="text" name="organization_id" placeholder="myorg"></label>
<h2>Shared resources (optional override)</h2>
<p>The grid below is an optional resource policy for the node. Nothing is sent unless you choose "Send this policy"; by default the node keeps its own policy.</p>
<label><input type="radio" name="policy" value="none" checked> Keep the node's own policy (send none)</label>
<label><input type="radio" name="policy" value="send"> Send this policy</label>
{{#fitted}}<p>Pre-filled from this machine's hardware; a value above it is refused.</p>{{/fitted}}
<fieldset id="policy-grid">
<div class="grid">
{{#fields}}
<label>{{label}} <input type="number" name="{{name}}" min="{{min}}"{{#limit}} max="{{max}}" data-over="{{over}}"{{/limit}} value="{{value}}"> <span class="over" id="over-{{name}}"></span></label>
{{/fields}}
</div>
<label><input type="checkbox" name="gpu"{{#no_gpu}} disabled{{/no_gpu}}> Share GPU 0{{#no_gpu}} (the machine reports no GPU){{/no_gpu}}</label>
</fieldset>
<p><button type="submit">Authorize server</button></p>
</form>
<script>
var grid = document.getElementById('policy-grid');
var choices = document.querySelectorAll('input[name=policy]');
function choose() { grid.disabled = document.querySelector('input[name=policy]:checked').value === 'none'; }
choices.forEach(function (c) { c.addEventListener('change', choose); });
choose();
document.querySelectorAll('input[data-over]').forEach(function (f) {
  var note = document.getElementById('over-' + f.name);
  function check() { note.textContent = f.value !== '' && Number(f.value) > Number(f.max) ? f.dataset.over : ''; }
  f.addEventListener('input', check);
  check();
});
</script>
</body></html>
)";

// Shown after a form post has authorized a pairing; render fills server_id with the ID that
// Store::Authorize returned, such as "srv_" and its hexadecimal digits. The tag name here must
// stay equal to the key passed to render, because mustache draws a tag without data as nothing and
// the page would then show an empty ID. The access token is not put on this page: the node
// collects it itself by polling the status route. Double braces escape the value, while triple
// braces would insert it raw.
inline constexpr char kAuthorizedPage[] = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>zAvik Server authorized</title></head>
<body style="font-family: sans-serif; background: #f4f5f7; margin: 2em;">
<h1>zAvik Server authorized</h1>
<p>Server ID: <code>{{server_id}}</code></p>
<p>Remote queue is now available.</p>
</body></html>
)";

}  // namespace zavik::devbackend
