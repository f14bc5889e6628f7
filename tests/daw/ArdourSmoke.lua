-- Runs inside ardour7-lua (headless, Dummy backend). Ardour exits 0 whatever happens, so every
-- check prints a line of its own and the calling script judges by those lines.
io.stdout:setvbuf ("no")
local sessionDir = os.getenv ("QUORLEN_SESSION_DIR")
local pluginName = "Quorlen 7c41e2d0"

local function check (name, ok, detail)
	print (string.format ("CHECK %s %s %s", ok and "PASS" or "FAIL", name, detail or ""))
end

local function near (a, b) return math.abs (a - b) < 1.0e-5 end

local function findPlugin (route)
	local i = 0
	while true do
		local proc = route:nth_plugin (i)
		if proc:isnil () then return nil end
		if proc:display_name () == pluginName then return proc end
		i = i + 1
	end
end

local function param (proc, index)
	local value = ARDOUR.LuaAPI.get_plugin_insert_param (proc:to_insert (), index, true)
	return value
end

local backend = AudioEngine:set_backend ("None (Dummy)", "", "")

-- First run: a stereo track fed by the tone player, the plug-in after it.
local session = create_session (sessionDir, "smoke", 48000)
check ("session-created", session ~= nil)

do
	local track = session:new_audio_track (2, 2, nil, 1, "Smoke", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true):front ()
	local tone = ARDOUR.LuaAPI.new_luaproc (session, "Quorlen Smoke Tone")
	check ("tone-player-created", not tone:isnil ())
	track:add_processor_by_index (tone, 0, nil, true)

	local plugin = ARDOUR.LuaAPI.new_plugin (session, pluginName, ARDOUR.PluginType.VST3, "")
	check ("plugin-created", not plugin:isnil ())
	track:add_processor_by_index (plugin, 1, nil, true)

	-- Let the Dummy backend run a second of audio through the track.
	ARDOUR.LuaAPI.usleep (1500000)

	local instance = plugin:to_insert ():plugin (0)
	check ("parameter-count", instance:parameter_count () == 12, tostring (instance:parameter_count ()))

	-- Ardour lists the two settings, the nine meters as outputs, and Bypass.
	local expected = {
		{ 2, "Peak L", 0.949828 }, { 3, "Peak R", 0.0 }, { 4, "RMS L", 0.949828 }, { 5, "RMS R", 0.0 },
		{ 6, "Correlation", 0.5 }, { 7, "Mid RMS", 0.899657 }, { 8, "Side RMS", 0.899657 },
		{ 9, "Hold L", 0.949828 }, { 10, "Hold R", 0.0 },
	}
	for _, row in ipairs (expected) do
		local index, label, value = row[1], row[2], row[3]
		local seen = param (plugin, index)
		check ("meter " .. label, instance:parameter_label (index) == label and instance:parameter_is_output (index)
		       and math.abs (seen - value) < 1.0e-5, string.format ("%s=%.6f", instance:parameter_label (index), seen))
	end

	-- Peak Hold to 2.5 s (normalised 0.5), then save.
	ARDOUR.LuaAPI.set_processor_param (plugin, 0, 0.5)
	ARDOUR.LuaAPI.usleep (200000)
	check ("peak-hold-set", near (param (plugin, 0), 0.5), string.format ("%.6f", param (plugin, 0)))

	instance = nil
	plugin = nil
	tone = nil
	track = nil
end

session:save_state ("")
session = nil
collectgarbage ()
close_session ()

-- Second run: reopen the saved session and find the setting restored.
session = load_session (sessionDir, "smoke")
check ("session-reloaded", session ~= nil)

do
	local route = session:route_by_name ("Smoke")
	local plugin = findPlugin (route)
	check ("plugin-reloaded", plugin ~= nil)
	if plugin then
		check ("peak-hold-restored", near (param (plugin, 0), 0.5), string.format ("%.6f", param (plugin, 0)))
		check ("decay-speed-restored", near (param (plugin, 1), 18.0 / 66.0), string.format ("%.6f", param (plugin, 1)))
	end
	plugin = nil
	route = nil
end

session = nil
collectgarbage ()
close_session ()
print ("SMOKE DONE")
