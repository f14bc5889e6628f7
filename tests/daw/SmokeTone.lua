ardour {
	["type"]    = "dsp",
	name        = "Quorlen Smoke Tone",
	category    = "Utility",
	license     = "AGPL-3.0",
	author      = "Tembrik",
	description = [[Plays a fixed test signal into the track: a constant 0.5 on the left, silence on the right.]]
}

function dsp_ioconfig ()
	return { { audio_in = 2, audio_out = 2 } }
end

function dsp_run (ins, outs, n_samples)
	local left = outs[1]:array ()
	local right = outs[2]:array ()
	for i = 1, n_samples do
		left[i] = 0.5
		right[i] = 0.0
	end
end
